#include "transport/ssr/obfs/obfs.h"

#include <gtest/gtest.h>

namespace zantor::transport::ssr::obfs {
namespace {

TEST(PickObfs, NamesMatchExactly) {
  auto p = PickObfs("plain", Base{});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Overhead, 0);
  EXPECT_EQ(p->Obfs->StreamConn(nullptr), nullptr);  // plain hands the connection back

  for (std::string_view bad : {"", "Plain", "PLAIN", "http"}) {
    auto e = PickObfs(bad, Base{});
    ASSERT_FALSE(e.ok()) << bad;
    EXPECT_EQ(e.error().Text(), "Obfs " + std::string(bad) + " not supported");
  }
}

}  // namespace
}  // namespace zantor::transport::ssr::obfs
