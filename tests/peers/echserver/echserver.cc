// A TLS 1.3 test server with Encrypted Client Hello, built on BoringSSL (an
// independent TLS implementation with server-side ECH) and nothing of ours.
// It makes a fresh ECH key, prints the ECHConfigList clients should use and
// answers each HTTP request with what it saw: the server name of the
// ClientHello it answered and whether ECH was accepted.
//
//   echserver --port N --cert leaf.pem --key leaf.key
//             [--public-name NAME] [--config-id N] [--max-name-len N]
//             [--groups P-256]   (e.g. to force a HelloRetryRequest)
//             [--relay PORT]     (relay each session to 127.0.0.1:PORT instead)
//
// Output lines on stdout:
//   CONFIG <base64 ECHConfigList>   the server's (and retry) configurations
//   OTHER_SAME_ID <base64>          a list with a fresh, unknown key and the same config id
//   OTHER_ID <base64>               a list with a fresh, unknown key and another config id
//   READY
// Each connection logs one line on stderr: "ok sni=... ech=0|1" or
// "fail <reason> alert=<last alert received>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/base64.h>
#include <openssl/err.h>
#include <openssl/hpke.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string B64(const uint8_t* p, size_t n) {
  size_t len = 0;
  EVP_EncodedLength(&len, n);
  std::string out(len, '\0');
  size_t w = EVP_EncodeBlock(reinterpret_cast<uint8_t*>(&out[0]), p, n);
  out.resize(w);
  return out;
}

// A config for a fresh key; the key is kept when keys is given.
std::vector<uint8_t> MakeConfig(uint8_t id, const char* publicName, size_t maxNameLen, EVP_HPKE_KEY* key) {
  uint8_t* cfg = nullptr;
  size_t cfgLen = 0;
  if (!SSL_marshal_ech_config(&cfg, &cfgLen, id, key, publicName, maxNameLen)) {
    fprintf(stderr, "SSL_marshal_ech_config failed\n");
    exit(1);
  }
  std::vector<uint8_t> out(cfg, cfg + cfgLen);
  OPENSSL_free(cfg);
  return out;
}

std::string ListB64(const std::vector<uint8_t>& cfg) {
  std::vector<uint8_t> list = {uint8_t(cfg.size() >> 8), uint8_t(cfg.size())};
  list.insert(list.end(), cfg.begin(), cfg.end());
  return B64(list.data(), list.size());
}

thread_local int lastAlert = -1;

// The session's plaintext to and from 127.0.0.1:port until either side ends.
void Relay(SSL* ssl, int fd, int port) {
  int back = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(back, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(back);
    return;
  }
  char buf[16384];
  for (bool open = true; open;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {back, POLLIN, 0}};
    if (!SSL_pending(ssl) && poll(p, 2, 10000) <= 0) break;
    if (SSL_pending(ssl) || (p[0].revents & (POLLIN | POLLHUP))) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0 || write(back, buf, size_t(n)) != n) open = false;
    }
    if (open && (p[1].revents & (POLLIN | POLLHUP))) {
      ssize_t n = read(back, buf, sizeof buf);
      if (n <= 0 || SSL_write(ssl, buf, int(n)) != n) open = false;
    }
  }
  close(back);
}
void InfoCallback(const SSL*, int where, int ret) {
  if (where & SSL_CB_READ_ALERT) lastAlert = ret & 0xff;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  int port = 0;
  const char* cert = nullptr;
  const char* keyFile = nullptr;
  const char* publicName = "public.example";
  const char* groups = nullptr;
  int configId = 1;
  int relayPort = 0;
  size_t maxNameLen = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--port")
      port = atoi(argv[i + 1]);
    else if (a == "--cert")
      cert = argv[i + 1];
    else if (a == "--key")
      keyFile = argv[i + 1];
    else if (a == "--public-name")
      publicName = argv[i + 1];
    else if (a == "--config-id")
      configId = atoi(argv[i + 1]);
    else if (a == "--max-name-len")
      maxNameLen = size_t(atoi(argv[i + 1]));
    else if (a == "--groups")
      groups = argv[i + 1];
    else if (a == "--relay")
      relayPort = atoi(argv[i + 1]);
  }
  if (!port || !cert || !keyFile) {
    fprintf(stderr, "usage: echserver --port N --cert F --key F [...]\n");
    return 2;
  }

  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, keyFile, SSL_FILETYPE_PEM) != 1) {
    fprintf(stderr, "cannot load certificate or key\n");
    return 1;
  }
  if (groups && !SSL_CTX_set1_curves_list(ctx, groups)) {
    fprintf(stderr, "bad groups\n");
    return 1;
  }
  SSL_CTX_set_info_callback(ctx, InfoCallback);

  EVP_HPKE_KEY* key = EVP_HPKE_KEY_new();
  EVP_HPKE_KEY_generate(key, EVP_hpke_x25519_hkdf_sha256());
  std::vector<uint8_t> cfg = MakeConfig(uint8_t(configId), publicName, maxNameLen, key);
  SSL_ECH_KEYS* keys = SSL_ECH_KEYS_new();
  if (!SSL_ECH_KEYS_add(keys, 1, cfg.data(), cfg.size(), key) || !SSL_CTX_set1_ech_keys(ctx, keys)) {
    fprintf(stderr, "cannot set ECH keys\n");
    return 1;
  }
  uint8_t* retry = nullptr;
  size_t retryLen = 0;
  SSL_ECH_KEYS_marshal_retry_configs(keys, &retry, &retryLen);

  EVP_HPKE_KEY* other = EVP_HPKE_KEY_new();
  EVP_HPKE_KEY_generate(other, EVP_hpke_x25519_hkdf_sha256());

  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    perror("bind");
    return 1;
  }
  // The configurations are out before the port accepts: a caller that waits
  // for the port then finds them in the log.
  printf("CONFIG %s\n", B64(retry, retryLen).c_str());
  printf("OTHER_SAME_ID %s\n", ListB64(MakeConfig(uint8_t(configId), publicName, maxNameLen, other)).c_str());
  printf("OTHER_ID %s\n", ListB64(MakeConfig(uint8_t(configId + 1), publicName, maxNameLen, other)).c_str());
  printf("READY\n");
  fflush(stdout);
  if (listen(ls, 16) != 0) {
    perror("listen");
    return 1;
  }

  for (;;) {
    int fd = accept(ls, nullptr, nullptr);
    if (fd < 0) continue;
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    lastAlert = -1;
    if (SSL_accept(ssl) != 1) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      fprintf(stderr, "fail %s alert=%d\n", buf, lastAlert);
      ERR_clear_error();
    } else {
      const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      std::string body =
          std::string("sni=") + (sni ? sni : "") + " ech=" + (SSL_ech_accepted(ssl) ? "1" : "0") + "\n";
      fprintf(stderr, "ok %s", body.c_str());
      if (relayPort) {
        fflush(stderr);
        Relay(ssl, fd, relayPort);
        SSL_shutdown(ssl);
        SSL_free(ssl);
        close(fd);
        continue;
      }
      std::string req;
      char buf[1024];
      while (req.find("\r\n\r\n") == std::string::npos && req.size() < 16384) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, size_t(n));
      }
      std::string resp =
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
      SSL_write(ssl, resp.data(), int(resp.size()));
      SSL_shutdown(ssl);
    }
    fflush(stderr);
    SSL_free(ssl);
    close(fd);
  }
}
