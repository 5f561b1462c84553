#include "server/remote/tcp_channel.h"

#include <algorithm>
#include <memory>
#include <system_error>

#include "platform/win32/lock.h"
#include "server/config/server_paths.h"
#include "server/records/event_log.h"
#include "server/records/server_globals.h"
#include "server/remote/remote_channels.h"

namespace {

constexpr int16_t kRefusedSeverity = 0;
constexpr uint32_t kSettingChars = 256;

bool StillInSlot(const CTcpChannel& channel) { return TcpChannel(channel.number) == &channel; }

// The connection ended (or never came): the slot emptied by the thread, which then ends.
// Caller holds ExecutiveLock once, taken by EnterUnlessClosed.
void EndFromThread(CTcpChannel& channel) {
  ReleaseTcpSlotFromItsThread(channel);
  ExecutiveLock().Leave();
  SignalTransmitThread();
}

// The bytes into the ring and the transmit thread woken or, when the connection ended, the
// slot emptied. false: the thread ends.
bool Deliver(CTcpChannel& channel, const uint8_t* bytes, size_t count, bool ended) {
  if (!channel.EnterUnlessClosed()) return false;
  if (!StillInSlot(channel)) {
    ExecutiveLock().Leave();
    return false;
  }
  const std::string report = count > 0 ? channel.PushUnderLock(bytes, count) : std::string();
  if (ended) {
    EndFromThread(channel);
  } else {
    ExecutiveLock().Leave();
    SignalTransmitThread();
  }
  if (!report.empty()) LogEvent(report, kRefusedSeverity);
  return !ended;
}

bool Ended(long n) { return n == 0 || n == -1; }  // closed, failed or woken; not kNothingYet

// Receives until the connection ends or the channel is closed, in reads of at most 80 bytes:
// the first waits, those that find bytes already there follow, until a ring's worth is held
// (the last read takes what is left of it). They go into the ring under one hold of
// ExecutiveLock with one transmit event, so a peer that streams does not wake the transmit
// thread for every 80 bytes, nor twice for one ring's worth.
void ReceiveUntilEnd(CTcpChannel& channel, int socket) {
  uint8_t batch[kLargestChannelRingBytes];
  for (;;) {
    long n = win32::ReceiveSome(socket, channel.Wake(), batch, kTcpChunkBytes);
    size_t held = n > 0 ? static_cast<size_t>(n) : 0;
    while (n > 0 && held < sizeof batch) {
      const size_t chunk = std::min<size_t>(kTcpChunkBytes, sizeof batch - held);
      n = win32::ReceiveNow(socket, batch + held, chunk);
      if (n > 0) held += static_cast<size_t>(n);
    }
    if ((held > 0 || Ended(n)) && !Deliver(channel, batch, held, Ended(n))) return;
  }
}

void SocketAcceptThread(std::shared_ptr<CTcpChannel> channel) {
  for (;;) {
    win32::Ipv4Endpoint peer;
    int accepted = win32::AcceptClient(channel->listenSocket, channel->Wake(), &peer);
    if (!channel->EnterUnlessClosed()) {
      win32::CloseSocket(&accepted);
      return;
    }
    if (!StillInSlot(*channel)) {
      ExecutiveLock().Leave();
      win32::CloseSocket(&accepted);
      return;
    }
    if (accepted < 0) {
      EndFromThread(*channel);
      return;
    }
    if (channel->allowed.Allows(peer.host)) {
      channel->acceptedSocket = accepted;
      channel->state = static_cast<int32_t>(TcpState::Accepted);
      ExecutiveLock().Leave();
      break;
    }
    ExecutiveLock().Leave();
    win32::CloseSocket(&accepted);
    LogEvent(channel->ChannelName() + ": connessione rifiutata da " + win32::FormatIpv4(peer.host),
             kRefusedSeverity);
  }
  ReceiveUntilEnd(*channel, channel->acceptedSocket);
}

void SocketConnectThread(std::shared_ptr<CTcpChannel> channel) {
  const bool connected =
      win32::ConnectSocket(channel->clientSocket, channel->peer, channel->Wake());
  if (!channel->EnterUnlessClosed()) return;
  if (!StillInSlot(*channel)) {
    ExecutiveLock().Leave();
    return;
  }
  if (!connected) {
    EndFromThread(*channel);
    return;
  }
  channel->connectedFlag = 1;
  ExecutiveLock().Leave();
  SignalTransmitThread();
  ReceiveUntilEnd(*channel, channel->clientSocket);
}

std::shared_ptr<CTcpChannel> NewChannel(int32_t number, int32_t port, int ringBytes,
                                        TcpState state) {
  auto channel = NewTcpChannel();
  channel->number = number;
  channel->port = port;
  channel->state = static_cast<int32_t>(state);
  (void)channel->SetBufferSize(ringBytes);
  return channel;
}

// The channel in its slot with its thread started; false, slot empty again, when the thread
// cannot start.
template <class Body>
bool Start(const std::shared_ptr<CTcpChannel>& channel, Body body) {
  if (!channel->Wake().Valid()) return false;
  (void)InstallTcpChannel(channel->number, channel);
  try {
    channel->thread = std::thread(body, channel);
  } catch (const std::system_error&) {
    DeleteTcpChannel(channel->number);
    return false;
  }
  return true;
}

bool ReadSetting(const char* name, const char* fallback, std::string* value) {
  char buffer[kSettingChars] = {};
  *value = ReadRegistryValue(kServerRegistryKey, name, buffer, sizeof buffer) ? buffer : fallback;
  return true;
}

}  // namespace

bool ReadTcpServerSettings(TcpServerSettings* settings, std::string* why) {
  std::string bind;
  std::string peers;
  (void)ReadSetting(kTcpBindValue, kDefaultTcpBind, &bind);
  (void)ReadSetting(kTcpPeersValue, kDefaultTcpPeers, &peers);
  if (!win32::ParseIpv4(bind, &settings->bindHost)) {
    *why = std::string(kTcpBindValue) + ": indirizzo non valido: " + bind;
    return false;
  }
  std::string bad;
  if (!settings->peers.Parse(peers, &bad)) {
    *why = std::string(kTcpPeersValue) + ": indirizzo non valido: " + bad;
    return false;
  }
  return true;
}

bool OpenTcpServerChannel(int32_t number, uint16_t port, int ringBytes,
                          const TcpServerSettings& settings) {
  JoinEndedChannelThreads();
  auto channel = NewChannel(number, port, ringBytes, TcpState::Listening);
  channel->allowed = settings.peers;
  channel->listenSocket = win32::OpenStreamSocket();
  if (channel->listenSocket < 0 ||
      !win32::BindAndListen(channel->listenSocket, {settings.bindHost, port}, kListenBacklog)) {
    return false;  // the channel closes its socket as it goes
  }
  return Start(channel, &SocketAcceptThread);
}

bool OpenTcpClientChannel(int32_t number, const win32::Ipv4Endpoint& to, int ringBytes) {
  JoinEndedChannelThreads();
  auto channel = NewChannel(number, to.port, ringBytes, TcpState::Client);
  channel->peer = to;
  channel->clientSocket = win32::OpenStreamSocket();
  if (channel->clientSocket < 0) return false;
  return Start(channel, &SocketConnectThread);
}
