// The Sudoku adapter: every TCP destination is either one Sudoku connection
// (optional legacy HTTP disguise, the grid obfuscation, the record layer
// and the KIP key exchange, then the target in one KIP message) or, with
// `multiplex` on, one stream of a shared Sudoku multiplex session; UDP is
// always a Sudoku connection of its own switched to UDP over TCP.
#pragma once

#include <mutex>
#include <optional>

#include "adapter/outbound/base.h"
#include "transport/sudoku/address.h"
#include "transport/sudoku/config.h"

namespace zantor::adapter::outbound {

// The nested `httpmask` map. When it is present its values, defaults included, replace the mask
// settings given at the top level. With only mode "poll" set here, a top-level host "top.example"
// is dropped and multiplex ends as "off" even if the top level said "auto".
struct SudokuHTTPMaskOptions {
  bool Disable = false;
  std::string Mode;
  bool TLS = false;
  std::string Host;
  std::string PathRoot;
  std::string Multiplex;

  static auto Fields() {
    using common::structure::Field;
    using S = SudokuHTTPMaskOptions;
    return common::structure::FieldList<S>{
        Field("disable,omitempty", &S::Disable),     Field("mode,omitempty", &S::Mode),
        Field("tls,omitempty", &S::TLS),             Field("host,omitempty", &S::Host),
        Field("path-root,omitempty", &S::PathRoot),  Field("multiplex,omitempty", &S::Multiplex),
    };
  }
};

// The adapter's settings as read from the config map. The optional members tell an absent key from
// one set to its zero value; a plain string or bool cannot, so there an empty or false value has
// to stand for the default.
struct SudokuOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Key;
  std::string AEADMethod;
  // Both bounds absent give 10 to 30. One bound alone sets the other to the same value, so a max
  // of 5 gives 5 to 5, and an explicit 0 and 0 stays 0. A max over 100 or below the min is
  // refused.
  std::optional<int> PaddingMin;
  std::optional<int> PaddingMax;
  std::string TableType;
  std::optional<bool> EnablePureDownlink;
  std::optional<bool> HTTPMask;
  std::string HTTPMaskMode;
  bool HTTPMaskTLS = false;
  std::string HTTPMaskHost;
  std::string PathRoot;
  // Takes off, auto or on. A bad value here is reported under the name http-mask-multiplex.
  std::string Multiplex;
  std::string HTTPMaskMultiplex;
  // Absent and empty differ: even an empty map takes over from the top-level mask keys.
  std::optional<SudokuHTTPMaskOptions> HTTPMaskOptions;
  // A table needs exactly 8 symbols; "xxpv" is refused at construction because it has 4.
  std::string CustomTable;
  std::vector<std::string> CustomTables;

  static auto Fields() {
    using common::structure::Field;
    using S = SudokuOption;
    return common::structure::FieldList<S>{
        common::structure::Squash(&S::Basic),
        Field("name", &S::Name),
        ServerField("server", &S::Server),
        PortField("port", &S::Port),
        Field("key", &S::Key),
        Field("aead-method,omitempty", &S::AEADMethod),
        Field("padding-min,omitempty", &S::PaddingMin),
        Field("padding-max,omitempty", &S::PaddingMax),
        Field("table-type,omitempty", &S::TableType),
        Field("enable-pure-downlink,omitempty", &S::EnablePureDownlink),
        Field("http-mask,omitempty", &S::HTTPMask),
        Field("http-mask-mode,omitempty", &S::HTTPMaskMode),
        Field("http-mask-tls,omitempty", &S::HTTPMaskTLS),
        Field("http-mask-host,omitempty", &S::HTTPMaskHost),
        Field("path-root,omitempty", &S::PathRoot),
        Field("multiplex,omitempty", &S::Multiplex),
        Field("http-mask-multiplex,omitempty", &S::HTTPMaskMultiplex),
        Field("httpmask,omitempty", &S::HTTPMaskOptions),
        Field("custom-table,omitempty", &S::CustomTable),
        Field("custom-tables,omitempty", &S::CustomTables),
    };
  }
};

class Sudoku final : public Base {
 public:
  // Takes a finished protocol config, since a constructor has no way to return an Error; build
  // adapters through NewSudoku, which can.
  Sudoku(const BaseSettings& s, SudokuOption option, transport::sudoku::ProtocolConfig conf);

  // Metadata without a destination gives an error here before any connection is made.
  Result<constant::ConnPtr> DialContext(const Context& ctx, Metadata& m) override;
  Result<constant::PacketConnPtr> ListenPacketContext(const Context& ctx, Metadata& m) override;
  bool SupportUOT() const override { return true; }
  Error Close() override;

  // The reference points into the adapter, so it must not outlive it.
  const transport::sudoku::ProtocolConfig& baseConfig() const { return baseConf_; }
  // The shared multiplex client, if one is up (tests).
  std::shared_ptr<transport::sudoku::MultiplexClient> muxClientForTest();
  // The shared HTTP tunnel client, if one is up (tests).
  std::shared_ptr<transport::sudoku::obfs::httpmask::TunnelClient> httpMaskClientForTest();

 private:
  // Const and returning by value: settings for one destination go into a separate config, and
  // baseConf_ stays as it was built.
  Result<transport::sudoku::ProtocolConfig> buildConfig(const Metadata& m) const;
  Result<platform::net::ConnPtr> dialAndHandshake(const Context& ctx, const transport::sudoku::ProtocolConfig& cfg);
  // The caller gets its own shared_ptr, so a client in use stays alive even if muxClient_ is
  // cleared meanwhile.
  Result<std::shared_ptr<transport::sudoku::MultiplexClient>> getOrCreateMuxClient(const Context& ctx);
  Result<platform::net::ConnPtr> dialMultiplex(const Context& ctx, const std::string& target);
  void resetMuxClient();
  Result<platform::net::ConnPtr> dialTunnel(const Context& ctx, const transport::sudoku::ProtocolConfig& cfg,
                                            const transport::sudoku::obfs::httpmask::UpgradeFunc& upgrade);
  Result<std::shared_ptr<transport::sudoku::obfs::httpmask::TunnelClient>> getOrCreateHTTPMaskClient(
      const platform::http::DialFunc& dial);
  void resetHTTPMaskClient();

  SudokuOption option_;
  transport::sudoku::ProtocolConfig baseConf_;
  std::mutex muxMu_;
  std::shared_ptr<transport::sudoku::MultiplexClient> muxClient_;
  std::mutex httpMaskMu_;
  std::shared_ptr<transport::sudoku::obfs::httpmask::TunnelClient> httpMaskClient_;
  std::string httpMaskKey_;
};

// Refuses settings that no dial could use, such as an empty server or key, port 70000 or an
// unknown mask mode, so a bad config fails once here and not on every dial.
Result<std::shared_ptr<Sudoku>> NewSudoku(const SudokuOption& option);

}  // namespace zantor::adapter::outbound
