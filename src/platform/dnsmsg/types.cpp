// Mnemonics of record types, classes and response codes, for logs, cache
// keys and the set of types the engine accepts in "disable-qtype-" keys.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "platform/dnsmsg/msg.h"

namespace zantor::platform::dnsmsg {
namespace {

// Sorted by number.
constexpr std::pair<uint16_t, const char*> kTypes[] = {
    {1, "A"},           {2, "NS"},          {3, "MD"},      {4, "MF"},      {5, "CNAME"},
    {6, "SOA"},         {7, "MB"},          {8, "MG"},      {9, "MR"},      {10, "NULL"},
    {12, "PTR"},        {13, "HINFO"},      {14, "MINFO"},  {15, "MX"},     {16, "TXT"},
    {17, "RP"},         {18, "AFSDB"},      {19, "X25"},    {20, "ISDN"},   {21, "RT"},
    {23, "NSAPPTR"},    {24, "SIG"},        {25, "KEY"},    {26, "PX"},     {27, "GPOS"},
    {28, "AAAA"},       {29, "LOC"},        {30, "NXT"},    {31, "EID"},    {32, "NIMLOC"},
    {33, "SRV"},        {34, "ATMA"},       {35, "NAPTR"},  {36, "KX"},     {37, "CERT"},
    {39, "DNAME"},      {41, "OPT"},        {42, "APL"},    {43, "DS"},     {44, "SSHFP"},
    {45, "IPSECKEY"},   {46, "RRSIG"},      {47, "NSEC"},   {48, "DNSKEY"}, {49, "DHCID"},
    {50, "NSEC3"},      {51, "NSEC3PARAM"}, {52, "TLSA"},   {53, "SMIMEA"}, {55, "HIP"},
    {56, "NINFO"},      {57, "RKEY"},       {58, "TALINK"}, {59, "CDS"},    {60, "CDNSKEY"},
    {61, "OPENPGPKEY"}, {62, "CSYNC"},      {63, "ZONEMD"}, {64, "SVCB"},   {65, "HTTPS"},
    {99, "SPF"},        {100, "UINFO"},     {101, "UID"},   {102, "GID"},   {103, "UNSPEC"},
    {104, "NID"},       {105, "L32"},       {106, "L64"},   {107, "LP"},    {108, "EUI48"},
    {109, "EUI64"},     {249, "TKEY"},      {250, "TSIG"},  {251, "IXFR"},  {252, "AXFR"},
    {253, "MAILB"},     {254, "MAILA"},     {255, "ANY"},   {256, "URI"},   {257, "CAA"},
    {258, "AVC"},       {260, "AMTRELAY"},  {32768, "TA"},  {32769, "DLV"},
};

// Binary search, so kTypes must stay sorted by number: a row out of place can make its own lookup
// or a neighbour's miss. The result is a string literal, or nullptr for a number not in the table.
const char* typeName(uint16_t t) {
  auto it = std::lower_bound(std::begin(kTypes), std::end(kTypes), t,
                             [](const auto& e, uint16_t v) { return e.first < v; });
  // lower_bound finds the first row not below t, which need not be t: 11 lands on PTR (12) and 40
  // on OPT (41), and the equality test turns both into nullptr. Above 32769 it gives the end,
  // which must not be read.
  if (it != std::end(kTypes) && it->first == t) return it->second;
  return nullptr;
}

}  // namespace

std::string TypeToString(uint16_t t) {
  if (const char* n = typeName(t)) return n;
  // The number stays in the text, as 11 gives "TYPE11", so two unnamed types cannot share a cache
  // key.
  return fmt::format("TYPE{}", t);
}

// A new row in kTypes also widens what is accepted here.
bool IsKnownType(uint16_t t) {
  return typeName(t) != nullptr;
}

std::string ClassToString(uint16_t c) {
  switch (c) {
    case 1:
      return "IN";
    case 3:
      return "CH";
    case 4:
      return "HS";
    case 254:
      return "NONE";
    case 255:
      return "ANY";
    default:
      // A class without a name keeps its number, as 2 gives "CLASS2".
      return fmt::format("CLASS{}", c);
  }
}

std::string RcodeToString(int rcode) {
  // The index is the code, so the order is fixed: NXDOMAIN must stay at 3.
  static constexpr const char* kNames[] = {"NOERROR",  "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED",
                                           "YXDOMAIN", "YXRRSET", "NXRRSET",  "NOTAUTH",  "NOTZONE"};
  // rcode is signed, and -1 would read before the table.
  if (rcode >= 0 && rcode < static_cast<int>(std::size(kNames))) return kNames[rcode];
  if (rcode == 16) return "BADSIG";
  // Codes such as 11 or -1 come out as bare decimals, without a prefix.
  return std::to_string(rcode);
}

}  // namespace zantor::platform::dnsmsg
