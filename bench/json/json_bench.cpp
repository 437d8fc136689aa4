// Reading a typical request (about 2 KiB: URL, headers, a small body and a
// proxy map with nested options) and writing a typical answer.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/jsontext/quote.h"

namespace json = zantor::platform::json;

namespace {

// The text is built on the first call and then shared by reference, so the benchmarks measure the
// same bytes and building it costs them nothing later.
const std::string& request() {
  static const std::string text = [] {
    std::string s = R"j({"url":"https://panel.example.net/api/v1/client/subscribe?token=4f9c2d7e8a1b3c5d6e7f8091a2b3c4d5&flag=meta",)j"
                    R"j("method":"POST","headers":{"User-Agent":"quaylet/1.8.2 (macOS 14.5; arm64)","Accept":"application/json, text/plain, */*",)j"
                    R"j("Accept-Encoding":"identity","Content-Type":"application/json;charset=utf-8","X-Client-Protocol-Capabilities":"vless,vmess,trojan,ss,hy2,tuic"},)j"
                    R"j("body":"{\"email\":\"someone@example.org\",\"password\":\"correct horse battery staple\",\"remember\":true}",)j"
                    R"j("proxy":{"name":"\ud83c\uddef\ud83c\uddf5 Tokyo 03 | x1.5","type":"vless","server":"jp03.edge.example.net","port":443,)j"
                    R"j("uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","flow":"xtls-rprx-vision","network":"ws","tls":true,"udp":true,)j"
                    R"j("servername":"cdn.example.com","client-fingerprint":"chrome","skip-cert-verify":false,"alpn":["h2","http/1.1"],)j"
                    R"j("ws-opts":{"path":"/ray?ed=2048","max-early-data":2048,"early-data-header-name":"Sec-WebSocket-Protocol",)j"
                    R"j("headers":{"Host":"cdn.example.com","User-Agent":"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15"}},)j"
                    R"j("reality-opts":{"public-key":"Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw","short-id":"6ba85179e30d4fc2"},)j"
                    R"j("smux":{"enabled":false,"protocol":"h2mux","max-connections":4,"min-streams":4,"padding":true,)j"
                    R"j("brutal-opts":{"enabled":false,"up":"50 Mbps","down":"200 Mbps"}},"ip-version":"ipv4-prefer",)j"
                    R"j("tfo":false,"mptcp":false,"packet-encoding":"xudp","ech-opts":{"enable":false,"config":""}},)j"
                    R"j("timeoutMs":15000,"maxBodyBytes":4194304,"allowHttpSubscription":false,"allowHttpAccount":false,"brand":""})j";
    // Pad the body up to about 2 KiB so the size is typical.
    std::string pad(2048 > s.size() ? 2048 - s.size() : 0, 'x');
    // The padding goes in as one more member of the JSON held inside the body string, so its
    // quotes carry backslashes. The wrapper adds 14 bytes and the padding gives up 12: a base text
    // of 1,800 bytes gets 248 - 12 = 236 x's and ends at 2,050. The word remember must stay in the
    // sample, since replace throws std::out_of_range when find returns npos.
    s.replace(s.find("\\\"remember"), 0,
              "\\\"note\\\":\\\"" + pad.substr(0, pad.size() > 12 ? pad.size() - 12 : 0) + "\\\",");
    return s;
  }();
  return text;
}

void BM_ReadRequest(benchmark::State& state) {
  const std::string& in = request();
  // The sample is checked once up front, so the timed loop can leave the check out.
  if (!json::Read(in).ok()) {
    state.SkipWithError("the sample request does not read");
    return;
  }
  for (auto _ : state) {
    // The document is destroyed at the end of the pass, so releasing it is part of the measured
    // time.
    auto doc = json::Read(in);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
  state.counters["bytes"] = double(in.size());
}
BENCHMARK(BM_ReadRequest);

// Set against BM_ReadRequest, the extra time is the lookup and conversion of the proxy map. The
// byte rate still counts the whole request.
void BM_ReadRequestProxyToValue(benchmark::State& state) {
  const std::string& in = request();
  for (auto _ : state) {
    auto doc = json::Read(in);
    // The result of Find is used directly, so the sample must keep its "proxy" member.
    json::Value proxy = doc->Root().Find("proxy")->ToValue();
    benchmark::DoNotOptimize(proxy);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_ReadRequestProxyToValue);

// Reading and conversion happen before the loop, which leaves the writing alone to be timed.
void BM_WriteProxyValue(benchmark::State& state) {
  auto doc = json::Read(request());
  json::Value proxy = doc->Root().Find("proxy")->ToValue();
  for (auto _ : state) {
    auto text = json::Write(proxy);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteProxyValue);

void BM_WriteAnswer(benchmark::State& state) {
  std::map<std::string, std::string> headers = {
      {"Content-Type", "text/plain; charset=utf-8"},
      {"Content-Disposition", "attachment; filename*=UTF-8''%E6%9C%BA%E5%9C%BA"},
      {"Profile-Update-Interval", "24"},
      {"Subscription-Userinfo", "upload=1234; download=5678901234; total=107374182400; expire=1767225600"},
      {"Date", "Mon, 14 Dec 2026 14:00:00 GMT"},
  };
  std::string body;
  // Lines of 70 bytes are added until 2,048 is reached, which takes 30 of them and gives 2,100
  // bytes. Each ends in a newline that the writer must escape.
  while (body.size() < 2048)
    body += "vless://b831381d@jp03.example.net:443?type=ws&security=tls#Tokyo%2003\n";
  for (auto _ : state) {
    // Finish is called on a moved writer, so each pass starts a new one.
    json::Writer w;
    w.BeginObject().Key("ok").Bool(true).Key("status").Int(200).Key("headers").SortedMap(headers);
    w.Key("body").String(body).Key("elapsedMs").Int(842).EndObject();
    auto text = std::move(w).Finish();
    benchmark::DoNotOptimize(text);
  }
  // The rate counts the body alone; headers and keys add time but no bytes.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_WriteAnswer);

// Quoting 1 MiB of text into the answer's piece buffer, by kind of text:
// 0 ordinary text with short lines, 1 no byte to escape, 2 a quote every
// eight bytes, 3 Cyrillic (two-byte sequences). The UTF-8 check of the same
// text runs beside it.
std::string quoteText(int kind) {
  // Whole units are appended, so no two-byte sequence is cut and the text stays valid UTF-8. The
  // size may pass 1 MiB by less than one unit: kind 1 has 36 bytes per unit and ends at 1,048,608,
  // while kind 2 hits 1,048,576 exactly.
  std::string s;
  const char* unit = kind == 0   ? "server: relay-07.example.net port 443 \"fast\" udp true\n"
                     : kind == 1 ? "abcdefghijklmnopqrstuvwxyz0123456789"
                     : kind == 2 ? "abcdefg\""
                                 : "\xD0\xBF\xD1\x80\xD0\xBE\xD0\xBA\xD1\x81\xD0\xB8 ";
  while (s.size() < (1u << 20)) s += unit;
  return s;
}

void BM_QuoteText(benchmark::State& state) {
  namespace jsontext = zantor::platform::jsontext;
  std::string text = quoteText(static_cast<int>(state.range(0)));
  // EscapeTo gets a bare pointer and no length, so the buffer must hold the worst case beforehand.
  // Allocating it here also keeps that cost out of the loop.
  std::string out(jsontext::MaxEscapedSize(text.size()), '\0');
  for (auto _ : state) {
    char* end = jsontext::EscapeTo(out.data(), text);
    benchmark::DoNotOptimize(end);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
// DenseRange includes both ends, so kinds 0, 1, 2 and 3 all run.
BENCHMARK(BM_QuoteText)->DenseRange(0, 3);

void BM_CheckUtf8(benchmark::State& state) {
  std::string text = quoteText(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(zantor::platform::jsontext::IsValidUtf8(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_CheckUtf8)->DenseRange(0, 3);

}  // namespace
