#pragma once
// Opening the TCP channels of the automation language, and their threads.
//
// A server channel listens on the configured address (TcpChannelBind under the server's
// key, 127.0.0.1 when not set) and accepts one client whose address is on the allow-list
// (TcpChannelPeers, loopback when not set); a refused client is closed and logged and the
// channel goes on listening. A client channel connects to its address in its own thread and
// sets its connected flag. Either thread then moves what arrives, 80 bytes at a time, into
// the ring under ExecutiveLock and sets the transmit event; when the connection ends it
// empties the channel's slot itself (the slot then answers "no channel").
//
// Both threads hold the channel shared, and after every wait look whether the slot still
// holds the same object: a channel deleted meanwhile ends its thread without being touched.
#include <cstdint>
#include <string>

#include "platform/win32/sockets.h"

class CTcpChannel;

inline constexpr const char* kTcpBindValue = "TcpChannelBind";
inline constexpr const char* kTcpPeersValue = "TcpChannelPeers";
inline constexpr const char* kDefaultTcpBind = "127.0.0.1";
inline constexpr const char* kDefaultTcpPeers = "127.0.0.0/8";
constexpr int kTcpChunkBytes = 80;
constexpr int kListenBacklog = 5;

// The server channels' address and allow-list from the registry (defaults when a value is
// missing). false, with why, when a value does not parse: no channel is opened then.
struct TcpServerSettings {
  uint32_t bindHost = 0;
  win32::PeerAllowList peers;
};
bool ReadTcpServerSettings(TcpServerSettings* settings, std::string* why);

// Opens server channel number (1-9, slot empty) on port with a ring of ringBytes; caller
// holds ExecutiveLock. false, nothing left behind, when a socket call fails.
bool OpenTcpServerChannel(int32_t number, uint16_t port, int ringBytes,
                          const TcpServerSettings& settings);
// Opens client channel number towards the endpoint; the connection is made by the
// channel's thread. Caller holds ExecutiveLock. false, nothing left behind, on failure.
bool OpenTcpClientChannel(int32_t number, const win32::Ipv4Endpoint& to, int ringBytes);
