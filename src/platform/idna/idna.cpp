#include "platform/idna/idna.h"

#include <unicode/uidna.h>

#include <string>

#include "runtime/errorf.h"

namespace zantor::platform::idna {

namespace {

// One converter for the process: ICU's UTS #46 instances are immutable and
// safe to share between threads.
const UIDNA* converter(UErrorCode& status) {
  static UErrorCode openStatus = U_ZERO_ERROR;
  static const UIDNA* idna = uidna_openUTS46(
      UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &openStatus);
  status = openStatus;
  return idna;
}

// Lengths are the caller's to judge (its limits and messages differ from
// DNS's), so these ICU findings are not conversion errors here.
constexpr uint32_t kLengthErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

}  // namespace

runtime::Result<std::string> ToASCII(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  const UIDNA* idna = converter(status);
  if (U_FAILURE(status)) return runtime::Errorf("idna: open the UTS #46 converter: {}", u_errorName(status));
  if (name.size() > INT32_MAX / 4) return runtime::Error::New("idna: host name too long");
  // Punycode can be longer than its input; retry once with the size ICU
  // asks for.
  std::string out(name.size() * 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; attempt++) {
    status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, name.data(), int32_t(name.size()), out.data(), int32_t(out.size()),
                                       &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.resize(size_t(n) + 1);
      continue;
    }
    if (U_FAILURE(status)) return runtime::Errorf("idna: {}", u_errorName(status));
    if (uint32_t errs = info.errors & ~kLengthErrors; errs != 0) {
      return runtime::Errorf("idna: the name breaks the UTS #46 rules (ICU errors {:#x})", errs);
    }
    out.resize(size_t(n));
    return out;
  }
  return runtime::Error::New("idna: conversion did not settle");
}

}  // namespace zantor::platform::idna
