/*
 * Builds errors as shared records that do not change once a handle to them exists. The factories
 * fill a Rep and merge the cause's kinds into it, so HasKind is a single mask test with no walk.
 * Is, in contrast, follows the causes and the joined lists and compares handles.
 */
#include "runtime/error.h"

#include <fmt/format.h>

#include <cstring>

namespace zantor::runtime {

struct Error::Rep {
  std::string text;
  Error cause;
  std::vector<Error> joined;
  uint32_t kinds = 0;  // own kinds together with the cause's
  std::shared_ptr<const ErrorDetail> detail;
};

namespace {
const std::string kEmpty;
const std::vector<Error> kNoErrors;
}  // namespace

Error Error::New(std::string text, uint32_t kinds) {
  auto r = std::make_shared<Rep>();
  r->text = std::move(text);
  r->kinds = kinds;
  return Error(std::move(r));
}

Error Error::Wrap(const Error& cause, std::string_view msg, uint32_t kinds) {
  // With no cause the result is still a failure, not success: wrapping an empty error with "dial"
  // gives the plain text "dial", without a trailing colon.
  if (!cause) return New(std::string(msg), kinds);
  return WithCause(fmt::format("{}: {}", msg, cause.Text()), cause, kinds);
}

Error Error::WithCause(std::string fullText, const Error& cause, uint32_t kinds) {
  auto r = std::make_shared<Rep>();
  r->text = std::move(fullText);
  r->cause = cause;
  // An empty cause adds 0. A Timeout cause (1) wrapped with Temporary (32) gives 33, so both kinds
  // are seen from the outside.
  r->kinds = kinds | cause.Kinds();
  return Error(std::move(r));
}

Error Error::WithDetail(std::string text, std::shared_ptr<const ErrorDetail> detail, const Error& cause,
                        uint32_t kinds) {
  auto r = std::make_shared<Rep>();
  r->text = std::move(text);
  r->cause = cause;
  r->kinds = kinds | cause.Kinds();
  r->detail = std::move(detail);
  return Error(std::move(r));
}

const std::string& Error::Text() const {
  return rep_ ? rep_->text : kEmpty;
}
Error Error::Cause() const {
  return rep_ ? rep_->cause : Error();
}
const std::vector<Error>& Error::Joined() const {
  return rep_ ? rep_->joined : kNoErrors;
}
uint32_t Error::Kinds() const {
  return rep_ ? rep_->kinds : 0;
}
bool Error::HasKind(ErrorKind k) const {
  return (Kinds() & static_cast<uint32_t>(k)) != 0;
}
const ErrorDetail* Error::Detail() const {
  return rep_ ? rep_->detail.get() : nullptr;
}

bool Is(const Error& err, const Error& target) {
  // An empty target matches only success; the loop below could never find it.
  if (!target) return !err;
  for (Error e = err; e; e = e.Cause()) {
    if (e == target) return true;
    // Each joined error may have its own causes, hence the recursion: a target under Wrap(Join({a,
    // b})) is found this way.
    for (const auto& j : e.Joined()) {
      if (Is(j, target)) return true;
    }
  }
  return false;
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (auto& e : errs) {
    if (e) kept.push_back(std::move(e));
  }
  if (kept.empty()) return {};
  auto r = std::make_shared<Error::Rep>();
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) r->text.push_back('\n');
    r->text.append(kept[i].Text());
    r->kinds |= kept[i].Kinds();
  }
  r->joined = std::move(kept);
  return Error(std::move(r));
}

Error ErrnoError(std::string_view op, int err) {
  char buf[128];
  // This is the GNU strerror_r, which may return a static string and leave buf untouched, so the
  // text must come from msg.
  const char* msg = strerror_r(err, buf, sizeof buf);
  uint32_t kinds = 0;
  if (err == ETIMEDOUT) kinds |= Kinds(ErrorKind::Timeout);
  if (err == EAGAIN || err == EINTR) kinds |= Kinds(ErrorKind::Temporary);
  std::string text = op.empty() ? std::string(msg) : fmt::format("{}: {}", op, msg);
  return Error::WithDetail(std::move(text), std::make_shared<ErrnoDetail>(err), {}, kinds);
}

}  // namespace zantor::runtime
