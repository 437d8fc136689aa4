// libldns as an independent oracle: it must read what our codec writes, and
// our codec must read what it writes, for every record type we handle.
#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include <memory>
#include <string>

#include "platform/dnsmsg/msg.h"

namespace zantor::platform::dnsmsg {
namespace {

using Bytes = std::vector<uint8_t>;

// Freeing the packet also frees the records pushed into its sections, so a record handed to a
// packet must not be freed separately.
struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;

// ldns hands back a malloc'd string, which is copied and then released with free. A null result
// becomes an empty string, and free accepts null.
std::string rrText(const ldns_rr* rr) {
  char* s = ldns_rr2str(rr);
  std::string out = s ? s : "";
  free(s);
  return out;
}

// The caller owns the returned record until it pushes it into a packet or frees it. EXPECT records
// a failure but does not leave the function, so both tests check the result for null before using
// it.
ldns_rr* parseRR(const std::string& text) {
  ldns_rr* rr = nullptr;
  ldns_status st = ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr);
  EXPECT_EQ(st, LDNS_STATUS_OK) << text << ": " << ldns_get_errorstr_by_id(st);
  return rr;
}

// The buffer that ldns allocates is copied into a vector and freed here, so callers have nothing
// to release.
Bytes pktWire(const ldns_pkt* p) {
  uint8_t* buf = nullptr;
  size_t n = 0;
  EXPECT_EQ(ldns_pkt2wire(&buf, p, &n), LDNS_STATUS_OK);
  Bytes out(buf, buf + n);
  free(buf);
  return out;
}

// A parse failure is noted here without stopping the test, and callers then stop on a null
// pointer.
PktPtr readWithLdns(const Bytes& wire) {
  ldns_pkt* p = nullptr;
  ldns_status st = ldns_wire2pkt(&p, wire.data(), wire.size());
  EXPECT_EQ(st, LDNS_STATUS_OK) << ldns_get_errorstr_by_id(st);
  return PktPtr(p);
}

// Both halves must describe the same record, because one test goes from text to rr and the other
// from rr to text.
struct Case {
  std::string text;  // presentation form ldns reads
  RR rr;             // the same record in our form
};

// Both record tests loop over this list, so an entry added here is checked in both directions. The
// rr half must have the shape Unpack produces: a typed struct where the reader has one, otherwise
// Raw with its names written out in full.
std::vector<Case> cases() {
  std::vector<Case> c;
  c.push_back({"www.example.com.\t300\tIN\tA\t192.0.2.1", NewA("www.example.com.", 300, {192, 0, 2, 1})});
  c.push_back(
      {"www.example.com.\t300\tIN\tAAAA\t2001:db8::1",
       NewAAAA("www.example.com.", 300, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})});
  c.push_back({"alias.example.com.\t60\tIN\tCNAME\twww.example.com.",
               NewCNAME("alias.example.com.", 60, "www.example.com.")});
  // Two strings rather than one, so the boundary between them has to survive as well as the text.
  c.push_back({"www.example.com.\t10\tIN\tTXT\t\"v=spf1 -all\" \"second part\"",
               RR{"www.example.com.", TypeTXT, ClassINET, 10, TXT{{"v=spf1 -all", "second part"}}}});
  // Parameters stand in ascending key order, as the SVCB wire format demands. Our writer emits
  // them in the order given and does not sort, so a different order here would reach ldns
  // unsorted.
  SVCB https{
      1,
      ".",
      {SvcMandatory{{SvcKeyAlpn, SvcKeyPort}}, SvcAlpn{{"h3", "h2"}}, SvcNoDefaultAlpn{}, SvcPort{8443},
       SvcIPv4Hint{{{192, 0, 2, 1}, {192, 0, 2, 2}}}, SvcECH{{0x00, 0x04, 0xfe, 0x0d, 0x00, 0x00}},
       SvcIPv6Hint{{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}},
       SvcUnknown{65000, {'a', 'b', 'c'}}}};
  // The ech value is the base64 form of the six SvcECH bytes above, and key65000 exercises the
  // branch for keys without a type of their own.
  c.push_back(
      {"www.example.com.\t120\tIN\tHTTPS\t1 . mandatory=alpn,port alpn=h3,h2 no-default-alpn port=8443 "
       "ipv4hint=192.0.2.1,192.0.2.2 ech=AAT+DQAA ipv6hint=2001:db8::2 key65000=abc",
       RR{"www.example.com.", TypeHTTPS, ClassINET, 120, https}});
  c.push_back({"_dns.example.com.\t120\tIN\tSVCB\t2 svc.example.net. alpn=dot port=853",
               RR{"_dns.example.com.", TypeSVCB, ClassINET, 120,
                  SVCB{2, "svc.example.net.", {SvcAlpn{{"dot"}}, SvcPort{853}}}}});
  c.push_back({"example.com.\t3600\tIN\tHTTPS\t0 svc.example.net.",
               RR{"example.com.", TypeHTTPS, ClassINET, 3600, SVCB{0, "svc.example.net.", {}}}});
  // Two uncompressed names are followed by five 32-bit numbers: 1, 3600 (0x0e10), 1800 (0x0708),
  // 604800 (0x00093a80) and 3600. The reader expands compressed names, so the full form is
  // expected even when ldns sends pointers.
  Bytes soa = {2,   'n', 's', 7, 'e',  'x',  'a', 'm', 'p',  'l',  'e', 3,    'c',  'o',  'm', 0, 4,    'h',
               'o', 's', 't', 7, 'e',  'x',  'a', 'm', 'p',  'l',  'e', 3,    'c',  'o',  'm', 0, 0,    0,
               0,   1,   0,   0, 0x0e, 0x10, 0,   0,   0x07, 0x08, 0,   0x09, 0x3a, 0x80, 0,   0, 0x0e, 0x10};
  c.push_back({"example.com.\t900\tIN\tSOA\tns.example.com. host.example.com. 1 3600 1800 604800 3600",
               RR{"example.com.", TypeSOA, ClassINET, 900, Raw{soa}}});
  c.push_back(
      {"example.com.\t900\tIN\tMX\t10 mail.example.com.",
       RR{"example.com.", TypeMX, ClassINET, 900,
          Raw{{0, 10, 4, 'm', 'a', 'i', 'l', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0}}}});
  // Type 257 has no layout in the reader, so its bytes are copied unchanged: flags 0, tag length
  // 5, the tag, then the value, which has no length of its own and runs to the end of the rdata.
  c.push_back({"example.com.\t900\tIN\tCAA\t0 issue \"ca\"",
               RR{"example.com.", 257, ClassINET, 900, Raw{{0, 5, 'i', 's', 's', 'u', 'e', 'c', 'a'}}}});
  return c;
}

// ldns writes (with its own name compression), we read.
TEST(LdnsOracleTest, WeReadWhatLdnsWrites) {
  for (const auto& c : cases()) {
    PktPtr p(ldns_pkt_new());
    ldns_pkt_set_id(p.get(), 0x4242);
    ldns_pkt_set_qr(p.get(), true);
    ldns_pkt_set_rd(p.get(), true);
    ldns_pkt_set_rcode(p.get(), LDNS_RCODE_NXDOMAIN);
    ldns_rr* q = nullptr;
    ASSERT_EQ(ldns_rr_new_question_frm_str(&q, "www.example.com. IN A", nullptr, nullptr), LDNS_STATUS_OK);
    // The packet takes over q here, and rr below, and releases them when p goes out of scope.
    ldns_pkt_push_rr(p.get(), LDNS_SECTION_QUESTION, q);
    ldns_rr* rr = parseRR(c.text);
    ASSERT_NE(rr, nullptr);
    ldns_pkt_push_rr(p.get(), LDNS_SECTION_ANSWER, rr);
    // The same record again in the additional section, so its names are
    // compressed against earlier ones.
    ldns_pkt_push_rr(p.get(), LDNS_SECTION_ADDITIONAL, ldns_rr_clone(rr));

    auto m = Msg::Unpack(pktWire(p.get()));
    ASSERT_TRUE(m.ok()) << c.text << ": " << m.error().Text();
    EXPECT_EQ(m->hdr.id, 0x4242);
    EXPECT_TRUE(m->hdr.response);
    EXPECT_TRUE(m->hdr.recursionDesired);
    EXPECT_EQ(m->hdr.rcode, RcodeNameError);
    ASSERT_EQ(m->question.size(), 1u);
    EXPECT_EQ(m->question[0], (Question{"www.example.com.", TypeA, ClassINET}));
    ASSERT_EQ(m->answer.size(), 1u);
    EXPECT_EQ(m->answer[0], c.rr) << c.text;
    ASSERT_EQ(m->extra.size(), 1u);
    // This copy must equal the same expected record, although its names may have arrived as
    // pointers.
    EXPECT_EQ(m->extra[0], c.rr) << c.text;
  }
}

// We write (with our compression), ldns reads and prints the same record.
TEST(LdnsOracleTest, LdnsReadsWhatWeWrite) {
  for (const auto& c : cases()) {
    Msg m;
    m.hdr.id = 0x1111;
    m.hdr.response = true;
    m.hdr.authoritative = true;
    m.hdr.rcode = RcodeRefused;
    m.question.push_back({"www.example.com.", TypeA, ClassINET});
    m.answer.push_back(c.rr);
    m.ns.push_back(c.rr);
    auto wire = m.Pack();
    ASSERT_TRUE(wire.ok()) << wire.error().Text();
    PktPtr p = readWithLdns(*wire);
    ASSERT_NE(p, nullptr) << c.text;
    EXPECT_EQ(ldns_pkt_id(p.get()), 0x1111);
    EXPECT_TRUE(ldns_pkt_qr(p.get()));
    EXPECT_TRUE(ldns_pkt_aa(p.get()));
    EXPECT_EQ(ldns_pkt_get_rcode(p.get()), LDNS_RCODE_REFUSED);
    ldns_rr* want = parseRR(c.text);
    ASSERT_NE(want, nullptr);
    // ldns prints both the expected and the received record, so its own spacing and number formats
    // cannot cause a difference.
    std::string wantText = rrText(want);
    ldns_rr_free(want);
    ASSERT_EQ(ldns_rr_list_rr_count(ldns_pkt_answer(p.get())), 1u);
    EXPECT_EQ(rrText(ldns_rr_list_rr(ldns_pkt_answer(p.get()), 0)), wantText);
    EXPECT_EQ(rrText(ldns_rr_list_rr(ldns_pkt_authority(p.get()), 0)), wantText);
  }
}

TEST(LdnsOracleTest, EdnsBothWays) {
  const Bytes cookie = {1, 2, 3, 4, 5, 6, 7, 8};
  // Ours to ldns.
  Msg m;
  m.SetQuestion("example.com.", TypeA);
  // An OPT record carries the UDP payload size in its class field, so 1232 must come back from
  // ldns as the EDNS size.
  RR opt = NewOPT(1232);
  opt.ttl = 0x8000;  // DO
  opt.data = OPT{{EdnsSubnet::FromPrefix(*net::IP::Parse("192.0.2.0"), 24), EdnsRaw{10, cookie}}};
  m.extra.push_back(opt);
  auto wire = m.Pack();
  ASSERT_TRUE(wire.ok());
  PktPtr p = readWithLdns(*wire);
  ASSERT_NE(p, nullptr);
  // ldns lifts the OPT record out of the additional section into fields of the packet, which is
  // why accessors are used here and not the record list.
  EXPECT_TRUE(ldns_pkt_edns(p.get()));
  EXPECT_EQ(ldns_pkt_edns_udp_size(p.get()), 1232);
  EXPECT_TRUE(ldns_pkt_edns_do(p.get()));
  ldns_edns_option_list* list = ldns_pkt_edns_get_option_list(p.get());
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(ldns_edns_option_list_get_count(list), 2u);
  ldns_edns_option* ecs = ldns_edns_option_list_get_option(list, 0);
  EXPECT_EQ(ldns_edns_get_code(ecs), 8);
  Bytes ecsData(ldns_edns_get_data(ecs), ldns_edns_get_data(ecs) + ldns_edns_get_size(ecs));
  // Family 1 in two bytes, source prefix 24, scope 0, then just the three address bytes that 24
  // bits need: seven bytes in all.
  EXPECT_EQ(ecsData, (Bytes{0, 1, 24, 0, 192, 0, 2}));
  ldns_edns_option* ck = ldns_edns_option_list_get_option(list, 1);
  EXPECT_EQ(ldns_edns_get_code(ck), 10);
  EXPECT_EQ(Bytes(ldns_edns_get_data(ck), ldns_edns_get_data(ck) + ldns_edns_get_size(ck)), cookie);

  // ldns to ours.
  PktPtr q(ldns_pkt_new());
  ldns_rr* question = nullptr;
  ASSERT_EQ(ldns_rr_new_question_frm_str(&question, "example.com. IN AAAA", nullptr, nullptr),
            LDNS_STATUS_OK);
  ldns_pkt_push_rr(q.get(), LDNS_SECTION_QUESTION, question);
  ldns_pkt_set_edns_udp_size(q.get(), 4096);
  ldns_pkt_set_edns_do(q.get(), true);
  ldns_edns_option_list* out = ldns_edns_option_list_new();
  // Family 2, prefix 56 and scope 0, followed by 56 / 8 = 7 address bytes.
  const uint8_t v6[] = {0, 2, 56, 0, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0};
  ldns_edns_option_list_push(out, ldns_edns_new_from_data(LDNS_EDNS_CLIENT_SUBNET, sizeof v6, v6));
  ldns_edns_option_list_push(out, ldns_edns_new_from_data(LDNS_EDNS_COOKIE, cookie.size(), cookie.data()));
  ldns_pkt_set_edns_option_list(q.get(), out);
  auto back = Msg::Unpack(pktWire(q.get()));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  // With EDNS fields set, ldns adds the OPT record itself while writing, and our reader leaves it
  // in the additional section, where this call finds it.
  const RR* got = back->IsEdns0();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->name, ".");
  EXPECT_EQ(OptUDPSize(*got), 4096);
  EXPECT_TRUE(OptDo(*got));
  const auto& opts = std::get<OPT>(got->data).options;
  ASSERT_EQ(opts.size(), 2u);
  // The address stays at the seven bytes sent and is not padded to 16.
  EXPECT_EQ(opts[0], (EdnsOption{EdnsSubnet{2, 56, 0, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0}}}));
  EXPECT_EQ(opts[1], (EdnsOption{EdnsRaw{10, cookie}}));
}

}  // namespace
}  // namespace zantor::platform::dnsmsg
