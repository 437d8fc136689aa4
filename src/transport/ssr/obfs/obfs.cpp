#include "transport/ssr/obfs/obfs.h"

#include "runtime/errorf.h"

namespace zantor::transport::ssr::obfs {

namespace {

class Plain final : public Obfs {
 public:
  platform::net::ConnPtr StreamConn(platform::net::ConnPtr c) const override { return c; }
};

using Constructor = ObfsPtr (*)(const Base&);

struct Row {
  std::string_view name;
  int overhead;
  Constructor make;
};

// Both TLS names build the same object, so they behave alike; their 5 bytes equal the record
// header that implementation puts before data.
constexpr Row kTable[] = {
    {"plain", 0, [](const Base&) -> ObfsPtr { return std::make_shared<Plain>(); }},
    {"http_simple", 0, NewHTTPSimple},
    {"http_post", 0, NewHTTPPost},
    {"random_head", 0, NewRandomHead},
    {"tls1.2_ticket_auth", 5, NewTLS12Ticket},
    {"tls1.2_ticket_fastauth", 5, NewTLS12Ticket},
};

}  // namespace

runtime::Result<Picked> PickObfs(std::string_view name, const Base& base) {
  for (const Row& r : kTable) {
    if (r.name != name) continue;
    return Picked{r.make(base), r.overhead};
  }
  return runtime::Errorf("Obfs {} not supported", name);
}

}  // namespace zantor::transport::ssr::obfs
