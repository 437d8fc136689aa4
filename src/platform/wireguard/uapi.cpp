// The configuration text of the cross-platform interface: "key=value"
// lines, device lines first, then one section per peer opened by a
// "public_key" line. An empty line ends the text.
#include <fmt/format.h>

#include <charconv>

#include "platform/encoding/hex.h"
#include "platform/wireguard/device_impl.h"
#include "platform/wireguard/ipc.h"
#include "runtime/errorf.h"

namespace zantor::platform::wireguard {

namespace {

// Measured without the newline but with a trailing carriage return.
constexpr size_t kMaxLine = 64 * 1024;

// The length is checked before decoding, so the 64 digits yield exactly the 32 bytes that fill k
// and the copy cannot overrun it.
Result<Key> parseKeyHex(std::string_view v) {
  if (v.size() != 64) return Error::New("hex string does not fit the slice");
  auto b = encoding::HexDecode(v);
  if (!b) return b.error();
  Key k{};
  std::copy(b->begin(), b->end(), k.begin());
  return k;
}

// The whole value must be digits that fit T. For uint16_t, 65535 parses, while 65536, "12x", "-1"
// and an empty value fail.
template <class T>
Result<T> parseUint(std::string_view v) {
  T out{};
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size())
    return Error::New(fmt::format("strconv.ParseUint: parsing \"{}\": invalid syntax", v));
  return out;
}

std::string keyHex(const Key& k) {
  return encoding::HexEncode(k);
}

}  // namespace

// The code travels as a detail object beside the text, which is how IpcErrorCode gets it back
// without parsing the message.
Error IpcError(int code, const Error& cause) {
  return Error::WithDetail(fmt::format("IPC error {}: {}", code, cause), std::make_shared<IpcErrorDetail>(code),
                           cause);
}

Error IpcError(int code, std::string_view text) {
  return IpcError(code, Error::New(std::string(text)));
}

// Returns 0 when err carries no IpcErrorDetail.
int IpcErrorCode(const Error& err) {
  auto* d = runtime::As<IpcErrorDetail>(err);
  return d ? d->Code() : 0;
}

// The caller holds stateMu exclusively. The key is clamped as X25519 asks before it is stored, so
// ipcGet can return other digits than were set: a last byte of ff becomes 7f, and 00 becomes 40.
void Device::Impl::setPrivateKeyLocked(const Key& priv) {
  Key clamped = priv;
  clamped[0] &= 248;
  clamped[31] = uint8_t((clamped[31] & 127) | 64);
  identity.priv = clamped;
  identity.pub = crypto::X25519Public(clamped);
  cookieChecker.Init(identity.pub);
  // A peer with the device's own key makes no sense; the rest need the new
  // static-static secret.
  auto own = peers.find(identity.pub);
  if (own != peers.end()) removePeerLocked(own->second);
  for (auto& [k, p] : peers) {
    std::lock_guard lk(p->mu);
    // Sessions made under the old identity go before the handshake state is bound to the new one;
    // both happen under the peer's own lock.
    dropKeypairsLocked(*p);
    p->hs.SetRemoteStatic(identity, p->pub);
  }
}

// The caller holds stateMu exclusively and has checked that pub is not in peers, since an existing
// entry would be overwritten here. identity must be current; a later private_key line redoes the
// static secret through setPrivateKeyLocked.
PeerPtr Device::Impl::newPeerLocked(const Key& pub) {
  auto p = std::make_shared<Peer>();
  p->pub = pub;
  p->name = PeerName(pub);
  p->cookies.Init(pub);
  p->hs.SetRemoteStatic(identity, pub);
  peers[pub] = p;
  verbose(fmt::format("{} - UAPI: Created", p->name));
  return p;
}

// The caller holds stateMu exclusively. The peer may outlive this call through other shared
// pointers, so it is marked removed and emptied of timers, keys and waiting packets, not just
// taken out of the map.
void Device::Impl::removePeerLocked(const PeerPtr& p) {
  {
    std::lock_guard lk(p->mu);
    p->removed = true;
    for (auto& t : p->timers) {
      if (t.timer) t.timer->Stop();
      t.pending = false;
      ++t.gen;
    }
    dropKeypairsLocked(*p);
    p->staged.clear();
  }
  // The allowed-IP table is given raw pointers, so its entries go before the map drops what may be
  // the last reference to the peer.
  allowed.RemoveByPeer(p.get());
  peers.erase(p->pub);
}

// Applies the text line by line and stops at the first failure without undoing anything: if the
// fifth line is bad, the first four stay in force. configMu is held throughout, so two texts never
// interleave, while stateMu is released around the bind restart and the shaper's final check.
Error Device::Impl::ipcSet(std::string_view text) {
  std::lock_guard cfg(configMu);
  if (shaper) shaper->BeginConfig();
  std::unique_lock state(stateMu);

  // What the lines since the last public_key line refer to. Once peer lines are being read, peer
  // is null only if dummy is set, so each handler tests dummy before it touches peer.
  struct PeerSection {
    PeerPtr peer;
    bool dummy = false;    // lines are read but not applied
    bool created = false;  // made by this section
    bool updateOnly = false;
    bool pkaOn = false;    // a persistent keepalive was set: announce at once
  } section;
  bool inPeers = false;
  Error failure;

  // Closes the current section and clears it for the next. The keepalive is posted to the control
  // queue instead of being sent here, where stateMu is held; the captured pointers keep the device
  // and the peer alive until it runs.
  auto finishPeer = [&] {
    if (section.peer && section.pkaOn && !section.dummy) {
      auto self = shared_from_this();
      auto p = section.peer;
      if (up) control.Post([self, p] { self->sendKeepalive(p); });
    }
    section = {};
  };

  auto deviceLine = [&](std::string_view key, std::string_view value) -> Error {
    if (key == "private_key") {
      auto k = parseKeyHex(value);
      if (!k) return IpcError(kIpcErrorInvalid, runtime::Wrapf(k.error(), "failed to set private_key"));
      verbose("UAPI: Updating private key");
      setPrivateKeyLocked(*k);
      return {};
    }
    if (key == "listen_port") {
      auto port = parseUint<uint16_t>(value);
      if (!port) return IpcError(kIpcErrorInvalid, runtime::Wrapf(port.error(), "failed to parse listen_port"));
      verbose("UAPI: Updating listen port");
      listenPort = *port;
      // The bind's lock comes before the state's, as in the event task.
      state.unlock();
      // With stateMu released, configMu still keeps other configuration texts out. The result is
      // kept outside the block so that upMu is released before stateMu is taken again.
      Error e;
      {
        std::lock_guard lk(upMu);
        // A device that is down only records the port; one that is up closes its bind and comes up
        // again to use it.
        if (up) {
          up = false;
          bind->Close();
          e = upLocked();
        }
      }
      state.lock();
      if (e) return IpcError(kIpcErrorPortInUse, runtime::Wrapf(e, "failed to set listen_port"));
      return {};
    }
    if (key == "fwmark") {
      auto mark = parseUint<uint32_t>(value);
      if (!mark) return IpcError(kIpcErrorInvalid, runtime::Wrapf(mark.error(), "invalid fwmark"));
      verbose("UAPI: Updating fwmark");
      fwmark = *mark;
      if (Error e = bind->SetMark(*mark))
        return IpcError(kIpcErrorPortInUse, runtime::Wrapf(e, "failed to update fwmark"));
      return {};
    }
    if (key == "replace_peers") {
      if (value != "true")
        return IpcError(kIpcErrorInvalid, fmt::format("failed to set replace_peers, invalid value: {}", value));
      verbose("UAPI: Removing all peers");
      // Removal erases from peers, which would invalidate an iterator over it, so the loop walks a
      // copy. The copy also keeps each peer alive during its removal.
      auto all = peers;
      for (auto& [k, p] : all) removePeerLocked(p);
      return {};
    }
    if (shaper) {
      auto handled = shaper->DeviceLine(key, value);
      // An engaged but empty Error means the shaper accepted the line; only nullopt falls through
      // to the unknown-key error.
      if (handled) return *handled;
    }
    return IpcError(kIpcErrorInvalid, fmt::format("invalid UAPI device key: {}", key));
  };

  auto peerLine = [&](std::string_view key, std::string_view value) -> Error {
    if (key == "update_only") {
      if (value != "true")
        return IpcError(kIpcErrorInvalid, fmt::format("failed to set update only, invalid value: {}", value));
      // By now the public_key line has already created an unknown peer, so that is undone here and
      // the rest of the section is ignored. A peer that existed before is left alone.
      if (section.created && !section.dummy) {
        removePeerLocked(section.peer);
        section.peer = nullptr;
        section.dummy = true;
      }
      return {};
    }
    if (key == "remove") {
      if (value != "true") return IpcError(kIpcErrorInvalid, fmt::format("failed to set remove, invalid value: {}", value));
      if (!section.dummy && section.peer) {
        verbose(fmt::format("{} - UAPI: Removing", section.peer->name));
        removePeerLocked(section.peer);
      }
      // The section stays open as a dummy, so lines that follow the removal are still checked but
      // change nothing.
      section.peer = nullptr;
      section.dummy = true;
      return {};
    }
    if (key == "preshared_key") {
      auto k = parseKeyHex(value);
      if (!k) return IpcError(kIpcErrorInvalid, runtime::Wrapf(k.error(), "failed to set preshared key"));
      // The value is parsed before this test, so a malformed one fails the text even in an ignored
      // section. The handlers below keep the same order.
      if (section.dummy) return {};
      verbose(fmt::format("{} - UAPI: Updating preshared key", section.peer->name));
      std::lock_guard lk(section.peer->mu);
      section.peer->hs.presharedKey = *k;
      return {};
    }
    if (key == "endpoint") {
      auto ep = bind->ParseEndpoint(value);
      if (!ep) return IpcError(kIpcErrorInvalid, runtime::Wrapf(ep.error(), "failed to set endpoint {}", value));
      if (section.dummy) return {};
      verbose(fmt::format("{} - UAPI: Updating endpoint", section.peer->name));
      std::lock_guard lk(section.peer->mu);
      section.peer->endpoint = *ep;
      return {};
    }
    if (key == "persistent_keepalive_interval") {
      auto secs = parseUint<uint16_t>(value);
      if (!secs)
        return IpcError(kIpcErrorInvalid,
                        runtime::Wrapf(secs.error(), "failed to set persistent keepalive interval"));
      if (section.dummy) return {};
      verbose(fmt::format("{} - UAPI: Updating persistent keepalive interval", section.peer->name));
      std::lock_guard lk(section.peer->mu);
      uint16_t old = section.peer->persistentKeepalive;
      section.peer->persistentKeepalive = *secs;
      // Only a change from off to on counts: 0 to 25 announces at once, 25 to 30 does not.
      if (old == 0 && *secs > 0) section.pkaOn = true;
      return {};
    }
    if (key == "replace_allowed_ips") {
      if (value != "true")
        return IpcError(kIpcErrorInvalid, fmt::format("failed to replace allowedips, invalid value: {}", value));
      if (section.dummy) return {};
      verbose(fmt::format("{} - UAPI: Removing all allowedips", section.peer->name));
      // This clears prefixes added earlier in the same section too, so the line has to come before
      // the allowed_ip lines it is meant to keep.
      allowed.RemoveByPeer(section.peer.get());
      return {};
    }
    if (key == "allowed_ip") {
      auto prefix = ParsePrefix(value);
      if (!prefix) return IpcError(kIpcErrorInvalid, fmt::format("failed to set allowed ip: invalid prefix {}", value));
      if (section.dummy) return {};
      verbose(fmt::format("{} - UAPI: Adding allowedip", section.peer->name));
      allowed.Insert(*prefix, section.peer.get());
      return {};
    }
    if (key == "protocol_version") {
      if (value != "1") return IpcError(kIpcErrorInvalid, fmt::format("invalid protocol version: {}", value));
      return {};
    }
    return IpcError(kIpcErrorInvalid, fmt::format("invalid UAPI peer key: {}", key));
  };

  size_t pos = 0;
  bool readFailure = false;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // pos moves past the line before it is handled, so continue is enough to reach the next one. A
    // last line without a newline is still read.
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.size() > kMaxLine) {
      readFailure = true;
      break;
    }
    // Stripped before the empty test, so a line holding only a carriage return ends the text as
    // well.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      failure = IpcError(kIpcErrorProtocol, fmt::format("failed to parse line \"{}\"", line));
      break;
    }
    // Split at the first equals sign; later ones belong to the value.
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "public_key") {
      // The previous section is closed before the new key is parsed, so its keepalive is posted
      // even if this key is bad.
      finishPeer();
      inPeers = true;
      auto k = parseKeyHex(value);
      if (!k) {
        failure = IpcError(kIpcErrorInvalid, runtime::Wrapf(k.error(), "failed to get peer by public key"));
        break;
      }
      if (identity.IsSet() && *k == identity.pub) {
        // The device's own key: the section is read and ignored.
        section.dummy = true;
        continue;
      }
      auto it = peers.find(*k);
      if (it != peers.end()) {
        section.peer = it->second;
      } else {
        section.peer = newPeerLocked(*k);
        section.created = true;
      }
      continue;
    }
    // There is no way back to device lines: after the first public_key line, a device key such as
    // fwmark is an unknown peer key.
    Error e = inPeers ? peerLine(key, value) : deviceLine(key, value);
    if (e) {
      failure = e;
      break;
    }
  }
  state.unlock();
  // An overlong line has not set failure yet, so the shaper's settings and the last section still
  // take effect before the read error is reported. After any other failure the shaper's EndConfig
  // is not called.
  if (!failure && shaper) failure = shaper->EndConfig();
  if (!failure) {
    std::unique_lock relock(stateMu);
    finishPeer();
  }
  if (!failure && readFailure)
    failure = IpcError(kIpcErrorIO, "failed to read input: bufio.Scanner: token too long");
  if (failure) error(fmt::format("{}", failure));
  return failure;
}

// Writes the same keys that ipcSet reads, plus handshake time and byte counts. A listen port or
// fwmark of 0 is left out. The shared lock keeps the peer map still, and each peer's lock covers
// its own fields.
std::string Device::Impl::ipcGet() {
  std::shared_lock lk(stateMu);
  std::string out;
  if (identity.IsSet()) out += "private_key=" + keyHex(identity.priv) + "\n";
  if (listenPort) out += fmt::format("listen_port={}\n", listenPort);
  if (fwmark) out += fmt::format("fwmark={}\n", fwmark);
  for (auto& [k, p] : peers) {
    std::lock_guard plk(p->mu);
    out += "public_key=" + keyHex(p->pub) + "\n";
    out += "preshared_key=" + keyHex(p->hs.presharedKey) + "\n";
    out += "protocol_version=1\n";
    if (p->endpoint) out += "endpoint=" + p->endpoint->DstToString() + "\n";
    auto since = p->lastHandshake.time_since_epoch();
    if (p->lastHandshake == std::chrono::system_clock::time_point{}) since = {};
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    // Only the part below a full second: a handshake at 1700000000.25 gives 1700000000 and
    // 250000000.
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    out += fmt::format("last_handshake_time_sec={}\nlast_handshake_time_nsec={}\n", secs.count(), nanos.count());
    out += fmt::format("tx_bytes={}\nrx_bytes={}\n", p->txBytes.load(), p->rxBytes.load());
    out += fmt::format("persistent_keepalive_interval={}\n", p->persistentKeepalive);
    for (const auto& a : allowed.EntriesForPeer(p.get())) out += fmt::format("allowed_ip={}/{}\n", a.addr.String(), a.bits);
  }
  return out;
}

}  // namespace zantor::platform::wireguard
