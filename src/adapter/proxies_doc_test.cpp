// docs/proxies.md, the user's reference to the proxy map, against the code:
// its type sections follow the parser's table, each section names exactly
// the keys its type's option records decode (a key the decoder requires is
// marked required), and every map it shows is one the parser builds. The
// file's path comes from the build (ZANTOR_PROXIES_DOC).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "adapter/outbound/anytls.h"
#include "adapter/outbound/direct.h"
#include "adapter/outbound/dns.h"
#include "adapter/outbound/gost_relay.h"
#include "adapter/outbound/http.h"
#include "adapter/outbound/hysteria.h"
#include "adapter/outbound/hysteria2.h"
#include "adapter/outbound/kestrav.h"
#include "adapter/outbound/lua.h"
#include "adapter/outbound/masque.h"
#include "adapter/outbound/mieru.h"
#include "adapter/outbound/openvpn.h"
#include "adapter/outbound/shadowsocks.h"
#include "adapter/outbound/shadowsocksr.h"
#include "adapter/outbound/singmux.h"
#include "adapter/outbound/snell.h"
#include "adapter/outbound/socks5.h"
#include "adapter/outbound/ssh.h"
#include "adapter/outbound/sudoku.h"
#include "adapter/outbound/trojan.h"
#include "adapter/outbound/trusttunnel.h"
#include "adapter/outbound/tuic.h"
#include "adapter/outbound/vless.h"
#include "adapter/outbound/vmess.h"
#include "adapter/outbound/wireguard.h"
#include "adapter/parser.h"
#include "log/log.h"
#include "platform/json/reader.h"

namespace zantor::adapter {
namespace {

namespace ob = outbound;
namespace json = platform::json;
using common::structure::KeyInfo;
using common::structure::Keys;

// key path ("ws-opts.path") -> whether the decoder requires it.
using KeySet = std::map<std::string, bool>;

void Flatten(const std::vector<KeyInfo>& keys, const std::string& prefix, KeySet& out) {
  for (const auto& k : keys) {
    out[prefix + k.key] = out[prefix + k.key] || k.required;
    Flatten(k.nested, prefix + k.key + ".", out);
  }
}

// A container key counts as named when a key below it is.
std::set<std::string> WithParents(const std::set<std::string>& keys) {
  std::set<std::string> out;
  for (const auto& k : keys) {
    for (size_t dot = k.find('.'); dot != std::string::npos; dot = k.find('.', dot + 1)) out.insert(k.substr(0, dot));
    out.insert(k);
  }
  return out;
}

// What the code reads, by section: "type" for a type's own section, "type /
// heading" for a subsection that documents a record of its own.
std::map<std::string, KeySet> CodeKeys() {
  std::map<std::string, KeySet> out;
  // Every type the parser builds reads "type", and, through the parser,
  // the multiplexer's map.
  auto type = [&](const std::string& name, const std::vector<KeyInfo>& keys, bool smux = true) {
    KeySet& s = out[name];
    Flatten(keys, "", s);
    s["type"] = true;
    if (smux) Flatten(Keys<ob::SingMuxOption>(), "smux.", s);
    return &s;
  };
  type("direct", Keys<ob::DirectOption>());
  type("reject", Keys<ob::RejectOption>());
  type("dns", Keys<ob::DnsOption>());
  type("http", Keys<ob::HttpOption>());
  type("socks5", Keys<ob::Socks5Option>());
  type("ss", Keys<ob::ShadowSocksOption>());
  // The plug-ins' options are decoded from plugin-opts by the plug-in named.
  auto plugin = [&](const std::string& heading, const std::vector<KeyInfo>& keys) {
    Flatten(keys, "plugin-opts.", out["ss / " + heading]);
  };
  plugin("Plug-in `obfs`", Keys<ob::SimpleObfsOption>());
  plugin("Plug-in `v2ray-plugin`", Keys<ob::V2rayObfsOption>());
  plugin("Plug-in `gost-plugin`", Keys<ob::GostObfsOption>());
  plugin("Plug-in `shadow-tls`", Keys<ob::ShadowTLSPluginOption>());
  plugin("Plug-in `restls`", Keys<ob::RestlsPluginOption>());
  plugin("Plug-in `kcptun`", Keys<ob::KcptunOption>());
  type("ssr", Keys<ob::ShadowSocksROption>());
  type("vmess", Keys<ob::VmessOption>());
  type("vless", Keys<ob::VlessOption>());
  type("trojan", Keys<ob::TrojanOption>());
  type("gost-relay", Keys<ob::GostRelayOption>());
  type("hysteria", Keys<ob::HysteriaOption>());
  type("hysteria2", Keys<ob::Hysteria2Option>());
  type("tuic", Keys<ob::TuicOption>());
  type("trusttunnel", Keys<ob::TrustTunnelOption>());
  type("masque", Keys<ob::MasqueOption>());
  type("wireguard", Keys<ob::WireGuardOption>());
  type("openvpn", Keys<ob::OpenVPNOption>());
  out["tailscale"];  // not built: no keys
  type("ssh", Keys<ob::SshOption>());
  // obfs-opts is a plain map, decoded into the obfuscation's record.
  Flatten(Keys<ob::simpleObfsOption>(), "obfs-opts.", *type("snell", Keys<ob::SnellOption>()));
  type("mieru", Keys<ob::MieruOption>());
  type("anytls", Keys<ob::AnyTLSOption>());
  type("sudoku", Keys<ob::SudokuOption>());
  // lua refuses every key it does not list, smux among them.
  type("lua", Keys<ob::LuaOption>(), false);
  out["qz"];  // reads its map itself, and the fetch refuses the type first
  // kestrav's version 3 refuses the legacy key "net" by its exact name.
  (*type("kestrav", Keys<ob::KestravOption>()))["net"] = false;
  return out;
}

// ---- the document ----

struct Row {
  std::vector<std::string> keys;
  std::string defaultCell;
};

struct Link {
  std::string anchor;
  std::string prefix;  // "under `x`": the linked keys sit below x
};

struct Section {
  int level = 0;
  std::string heading;
  std::string parent;  // the level-2 heading above a level-3 one
  std::vector<Row> rows;
  std::vector<Link> links;  // from "Also reads:" paragraphs
  std::vector<std::string> maps;  // ```json blocks
};

// The anchor a heading gets: lower case, punctuation but '-' and '_'
// dropped, blanks as '-'.
std::string Anchor(std::string_view heading) {
  std::string out;
  for (char c : heading) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_') {
      out.push_back(static_cast<char>(std::tolower(u)));
    } else if (c == ' ') {
      out.push_back('-');
    }
  }
  return out;
}

std::vector<std::string> Backticked(std::string_view text) {
  std::vector<std::string> out;
  static const std::regex kCode("`([^`]+)`");
  std::string s(text);
  for (auto it = std::sregex_iterator(s.begin(), s.end(), kCode); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

std::vector<Section> ReadSections(std::istream& in) {
  std::vector<Section> out;
  std::string line, paragraph, block, parent;
  bool inBlock = false, jsonBlock = false;
  static const std::regex kLink(R"(\]\(#([a-z0-9_-]+)\)(\s+under\s+`([^`]+)`)?)");
  auto endParagraph = [&] {
    if (!out.empty() && paragraph.starts_with("Also reads:")) {
      for (auto it = std::sregex_iterator(paragraph.begin(), paragraph.end(), kLink); it != std::sregex_iterator();
           ++it) {
        out.back().links.push_back({(*it)[1], (*it)[3]});
      }
    }
    paragraph.clear();
  };
  while (std::getline(in, line)) {
    if (line.starts_with("```")) {
      if (inBlock) {
        if (jsonBlock && !out.empty()) out.back().maps.push_back(block);
        inBlock = false;
      } else {
        endParagraph();
        inBlock = true;
        jsonBlock = line == "```json";
        block.clear();
      }
      continue;
    }
    if (inBlock) {
      block += line + "\n";
      continue;
    }
    if (line.starts_with("## ") || line.starts_with("### ")) {
      endParagraph();
      Section s;
      s.level = line.starts_with("## ") ? 2 : 3;
      s.heading = line.substr(s.level + 1);
      if (s.level == 2) parent = s.heading;
      s.parent = s.level == 3 ? parent : "";
      out.push_back(std::move(s));
      continue;
    }
    if (line.empty()) {
      endParagraph();
      continue;
    }
    if (line.starts_with("| `") && !out.empty()) {
      std::vector<std::string> cells;
      std::stringstream cellsIn(line.substr(1));
      for (std::string cell; std::getline(cellsIn, cell, '|');) cells.push_back(cell);
      if (cells.size() >= 3) out.back().rows.push_back({Backticked(cells[0]), cells[2]});
      continue;
    }
    paragraph += (paragraph.empty() ? "" : " ") + line;
  }
  endParagraph();
  return out;
}

class ProxiesDoc : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetOutput(nullptr);
    std::ifstream in(ZANTOR_PROXIES_DOC);
    ASSERT_TRUE(in) << "cannot read " << ZANTOR_PROXIES_DOC;
    sections_ = ReadSections(in);
    for (const auto& s : sections_) {
      if (s.parent == "Keys shared by several types") shared_[Anchor(s.heading)] = &s;
    }
  }

  // The type a level-2 heading names ("`ss`"), or empty.
  // The type a level-2 heading names ("`ss`"), or empty.
  static std::string TypeNamed(const std::string& heading) {
    if (heading.size() < 3 || heading.front() != '`' || heading.back() != '`') return "";
    return heading.substr(1, heading.size() - 2);
  }
  static std::string TypeOf(const Section& s) { return s.level == 2 ? TypeNamed(s.heading) : ""; }

  // The keys a section names, with each one's default cell, the shared
  // sections it links to included (below their prefix).
  void Named(const Section& s, const std::string& prefix, std::map<std::string, std::string>& out,
             int depth = 0) const {
    ASSERT_LT(depth, 4) << "shared sections link in a circle at " << s.heading;
    for (const auto& row : s.rows) {
      for (const auto& k : row.keys) out[prefix + k] = row.defaultCell;
    }
    for (const auto& link : s.links) {
      auto it = shared_.find(link.anchor);
      ASSERT_NE(it, shared_.end()) << s.heading << " links to #" << link.anchor
                                   << ", which is no section of \"Keys shared by several types\"";
      Named(*it->second, prefix + (link.prefix.empty() ? "" : link.prefix + "."), out, depth + 1);
    }
  }

  std::vector<Section> sections_;
  std::map<std::string, const Section*> shared_;
};

TEST_F(ProxiesDoc, TypeSectionsFollowTheParserTable) {
  std::vector<std::string> documented;
  for (const auto& s : sections_) {
    if (std::string t = TypeOf(s); !t.empty()) documented.push_back(t);
  }
  std::vector<std::string> parsed;
  for (auto t : ProxyTypes()) parsed.emplace_back(t);
  EXPECT_EQ(documented, parsed);
}

TEST_F(ProxiesDoc, EachSectionNamesTheKeysItsRecordsDecode) {
  const auto code = CodeKeys();
  for (auto t : ProxyTypes()) {
    EXPECT_TRUE(code.count(std::string(t))) << "type " << t << ": name its option records in CodeKeys()";
  }
  // The sections the code's key sets belong to: a type's section with its
  // subsections, but those that document a record of their own.
  std::map<std::string, std::map<std::string, std::string>> documented;
  for (const auto& s : sections_) {
    std::string owner;
    if (std::string t = TypeOf(s); !t.empty()) {
      owner = t;
    } else if (s.level == 3 && !s.parent.empty() && s.parent.front() == '`') {
      std::string t = s.parent.substr(1, s.parent.size() - 2);
      owner = code.count(t + " / " + s.heading) ? t + " / " + s.heading : t;
    } else {
      continue;
    }
    Named(s, "", documented[owner]);
  }
  for (const auto& [section, keys] : code) {
    SCOPED_TRACE(section);
    std::set<std::string> decoded, named;
    for (const auto& [k, required] : keys) decoded.insert(k);
    for (const auto& [k, cell] : documented[section]) named.insert(k);
    decoded = WithParents(decoded);
    named = WithParents(named);
    std::vector<std::string> missing, extra;
    std::set_difference(decoded.begin(), decoded.end(), named.begin(), named.end(), std::back_inserter(missing));
    std::set_difference(named.begin(), named.end(), decoded.begin(), decoded.end(), std::back_inserter(extra));
    EXPECT_TRUE(missing.empty()) << "decoded but not in docs/proxies.md: " << testing::PrintToString(missing);
    EXPECT_TRUE(extra.empty()) << "in docs/proxies.md but not decoded: " << testing::PrintToString(extra);
    for (const auto& [k, required] : keys) {
      // The fetch names a map that has no name itself.
      if (!required || k == "name") continue;
      auto row = documented[section].find(k);
      if (row == documented[section].end()) continue;
      EXPECT_TRUE(row->second.find("required") != std::string::npos)
          << k << " is required by the decoder, and its default cell does not say so";
    }
  }
}

// Every map shown is built by the parser, as the fetch would build it (a
// map without a name gets one). The kestrav maps need the protocol
// constants, which only some builds carry.
TEST_F(ProxiesDoc, EveryMapShownIsBuilt) {
  const auto code = CodeKeys();
  for (const auto& s : sections_) {
    // A map shown under a type's subsection (a plug-in's, say) is one of
    // that type's maps and must be built as well.
    std::string t = s.level == 3 ? TypeNamed(s.parent) : TypeOf(s);
    if (t.empty()) continue;
    SCOPED_TRACE(s.heading);
    bool builtType = !code.at(t).empty();
    if (s.level == 2) {
      EXPECT_EQ(!s.maps.empty(), builtType) << "a type that is built shows a minimal map; a refused one shows none";
    }
    for (const auto& text : s.maps) {
      auto v = json::ReadValue(text);
      ASSERT_TRUE(v.ok() && v->IsMap()) << text;
      json::Map m = *v->AsMap();
      EXPECT_EQ(m["type"], json::Value(t));
      if (!m.count("name")) m.insert_or_assign("name", json::Value("quaylet-fetch"));
      auto p = ParseProxy(m);
      if (t == "kestrav" && !transport::kestrav::BuiltinKestravConstants()) {
        EXPECT_FALSE(p.ok()) << text;
        continue;
      }
      ASSERT_TRUE(p.ok()) << p.error().Text() << "\n" << text;
      (*p)->Close();
    }
  }
}

}  // namespace
}  // namespace zantor::adapter
