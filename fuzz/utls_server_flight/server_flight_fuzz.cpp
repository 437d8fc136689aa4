// Feeds arbitrary bytes to the TLS client as the server's flight: the record
// layer, the ServerHello / HelloRetryRequest parser, the TLS 1.2 Certificate,
// ServerKeyExchange and ServerHelloDone parsers and the alert handling. The
// first byte picks the preset and how the input is cut into reads, so that
// records and messages split across reads are covered too.
#include <cstring>

#include "../common/byte_conn.h"
#include "platform/utls/conn.h"

namespace {

using namespace zantor;
using namespace zantor::platform;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t sel = data[0];
  static const utls::HelloID ids[] = {utls::HelloChrome120(), utls::HelloFirefox120(),
                                      utls::HelloAndroid11OkHttp(), utls::HelloChrome133()};
  size_t piece = (sel >> 2) == 0 ? size : size_t(sel >> 2);
  auto conn = std::make_shared<fuzzing::ByteConn>(data + 1, size - 1, piece);
  utls::Config cfg;
  cfg.serverName = "example.com";
  cfg.insecureSkipVerify = (sel & 2) != 0;
  auto c = utls::UConn::UClient(conn, cfg, ids[sel & 3]);
  if (!c->Handshake(runtime::Background())) {
    uint8_t buf[256];
    while (!c->Read(buf).err) {
    }
  }
  return 0;
}
