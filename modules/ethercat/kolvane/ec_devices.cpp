/*
 * Carries EtherCAT frames over two transports behind CEcDevice: raw Ethernet through a packet
 * library, and UDP broadcast. In both, a receive thread fills a queue and ProcessRecvFrames
 * empties it into CheckFrame, on the thread that calls it. A frame CheckFrame keeps comes back
 * later through FreeRecvFrame. Raw frames are separate captured buffers, while the UDP device
 * moves nodes of two fixed pools between lists guarded by lock_. Open prepares the adapter or
 * sockets and the base class before it starts the thread, and Close ends that thread.
 */
#include "modules/ethercat/kolvane/ec_devices.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "modules/ethercat/kolvane/kolvane_ids.h"

namespace kolvane {
namespace {

using ecatmaster::CEcDevice;
using ethercat::CapturedLengthOf;
using ethercat::FreeCapturedFrame;

// The raw-Ethernet device answers with the execution module's numbers for the same failures.
static_assert(kErrNotOpen == ethercat::kErrNoAdapterOpen &&
              kErrNoPacket == ethercat::kErrNoMemory &&
              kErrSendFailed == ethercat::kErrSendRefused &&
              kErrNothingReceived == ethercat::kErrNothingReceived);

constexpr std::size_t kListedAdapters = 10;

// Gives the first word of the interface's sysfs entry, or an empty string when the entry is
// missing or cannot be read. Callers take empty as "not known".
std::string SysNet(const std::string& interface, const char* file) {
  std::ifstream in("/sys/class/net/" + interface + "/" + file);
  std::string value;
  if (!(in >> value)) return {};
  return value;
}

// The receive threads run at the highest priority where the process may set it.
void RaisePriority() {
  sched_param priority{};
  priority.sched_priority = sched_get_priority_max(SCHED_FIFO);
  // The result is ignored on purpose of operation: without the privilege for SCHED_FIFO the thread
  // simply runs on at its normal priority.
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
}

}  // namespace

// Both accepted ids yield the same pointer with one reference added for the caller, who must
// release it. For another id the output is nulled, so no stale pointer is left behind.
com::HRESULT DeviceIdentity::Answer(const com::IID& iid, ecatmaster::IEcDevice* self,
                                    void** object) {
  if (!object) return com::E_POINTER;
  if (iid == com::IID_IUnknown || iid == IID_IEcDevice) {
    *object = self;
    self->AddRef();
    return com::S_OK;
  }
  *object = nullptr;
  return com::E_NOINTERFACE;
}

// ---------------------------------------------------------------------------------------
// Raw Ethernet

CEcNpfDevice::CEcNpfDevice(const ecatmaster::TETHERNET_ADDRESS& mac, win32::PacketLibrary& library)
    : CEcDevice(mac), library_(library) {}

// The thread has to be finished here, while the members it uses still exist; destroying a joinable
// std::thread would also terminate the process.
CEcNpfDevice::~CEcNpfDevice() { Close(); }

unsigned long CEcNpfDevice::Release() {
  const unsigned long left = identity_.Decrement();
  // Nothing of the object may be touched after the delete, so the count is returned from a local.
  if (left == 0) delete this;
  return left;
}

// Picks the adapter by mac_, opens the base class, then starts the capture thread and waits for
// its first word. A failure on the way undoes the earlier steps, so that Open can be tried again.
int CEcNpfDevice::Open() {
  if (adapter_) return static_cast<int>(kErrAlreadyOpen);
  std::vector<ethercat::ListedAdapter> listed;
  if (!ethercat::ListPacketAdapters(library_, kListedAdapters, listed))
    return static_cast<int>(kErrOpenFailed);
  std::size_t found = 0;
  adapter_ = ethercat::OpenAdapterOfAddress(library_, listed, mac_.b, &found);
  if (!adapter_) return static_cast<int>(kErrOpenFailed);
  const std::string& name = listed[found].name;
  // Keeps what follows the last backslash, or the whole name if there is none: "x\y\eth0" gives
  // "eth0". LinkStatus needs this bare name for its sysfs path.
  interface_ = name.substr(name.rfind('\\') == std::string::npos ? 0 : name.rfind('\\') + 1);
  const int result = CEcDevice::Open();
  if (result < 0) {
    library_.PacketCloseAdapter(adapter_);
    adapter_ = nullptr;
    interface_.clear();
    return result;
  }
  stop_ = false;
  // Reset before the thread exists; values left from an earlier run would end the wait below too
  // soon.
  started_ = ended_ = false;
  thread_ = std::thread([this] {
    threadResult_ = ReceiveLoop();
    // Set under the mutex so the waiter in Open cannot miss the change between its test and its
    // sleep.
    std::lock_guard lock(startMutex_);
    ended_ = true;
    startCv_.notify_all();
  });
  bool failed = false;
  {
    std::unique_lock lock(startMutex_);
    // Waiting for started_ alone would hang if the capture ended during its setup. If it started
    // and then ended at once, started_ still counts as success here.
    startCv_.wait(lock, [this] { return started_ || ended_; });
    failed = !started_;
  }
  if (failed) {  // the thread could not set up its capture: no device that never receives
    Close();
    return static_cast<int>(kErrOpenFailed);
  }
  return result;
}

// Runs for the whole life of the thread. The first callback releases the wait in Open; the second
// puts a frame into received_, or returns false to report that the queue did not take it.
int CEcNpfDevice::ReceiveLoop() {
  RaisePriority();
  return ethercat::RunCapture(
      library_, adapter_, stopEvent_, stop_,
      [this] {
        std::lock_guard lock(startMutex_);
        started_ = true;
        startCv_.notify_all();
      },
      [this](std::uint8_t* frame) {
        if (received_.Add(frame)) return true;
        ++dropped_;  // full: the newest is dropped
        return false;
      });
}

// If the base class refuses to close, the thread and adapter are left as they were. Otherwise the
// order is thread, adapter, leftover frames: a joined thread can no longer use the adapter or add
// to the queue.
int CEcNpfDevice::Close() {
  const int result = CEcDevice::Close();
  if (result < 0) return result;
  if (thread_.joinable()) {
    stop_ = true;
    // Wakes the capture from its wait so that it gets to see stop_.
    stopEvent_.Set();
    // A thread cannot join itself, so a Close made from the receive thread detaches it.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
    // Left set, the event would disturb the capture of the next Open.
    stopEvent_.Reset();
  }
  if (adapter_) {
    library_.PacketCloseAdapter(adapter_);
    adapter_ = nullptr;
    interface_.clear();
  }
  // Frames never processed still own their buffers and are freed here.
  std::uint8_t* frame = nullptr;
  while (received_.Remove(frame)) FreeCapturedFrame(frame);
  return 0;
}

int CEcNpfDevice::SendFrame(const std::uint8_t* frame, std::uint32_t length) {
  return ethercat::SendRawFrame(library_, adapter_, frame, length);
}

void CEcNpfDevice::FreeRecvFrame(std::uint8_t* frame) { FreeCapturedFrame(frame); }

int CEcNpfDevice::ProcessRecvFrames() {
  std::uint8_t* frame = nullptr;
  while (received_.Remove(frame)) {
    int keep = 0;
    // A frame is left with the base class only if CheckFrame returns nonzero and also sets keep.
    // It then has to come back through FreeRecvFrame.
    if (CheckFrame(frame, CapturedLengthOf(frame), &keep) == 0 || keep == 0)
      FreeCapturedFrame(frame);
  }
  return 0;
}

// Returns 0 for carrier, 1 for no carrier and 2 when the device is closed or the state cannot be
// read.
int CEcNpfDevice::LinkStatus() {
  if (!opened_ || interface_.empty()) return 2;
  const std::string carrier = SysNet(interface_, "carrier");
  if (carrier == "1") return 0;
  if (carrier == "0") return 1;
  return 2;
}

// Takes one frame off the queue and copies at most room bytes. The frame is used up even when cut
// short: with room 60 and 100 captured bytes, 60 are copied, length is 60 and the other 40 are
// gone. A null destination just discards the frame, and may come with room 0.
int CEcNpfDevice::RecvFrame(std::uint8_t* destination, std::uint32_t room, std::uint32_t* length) {
  if (!adapter_) return kErrNotOpen;
  if (destination && room == 0) return kErrNoRoom;
  if (length) *length = 0;
  std::uint8_t* frame = nullptr;
  if (!received_.Remove(frame)) return kErrNothingReceived;
  if (room != 0) {
    const std::uint32_t n = std::min(room, CapturedLengthOf(frame));
    if (destination) std::memcpy(destination, frame, n);
    if (length) *length = n;
  }
  FreeCapturedFrame(frame);
  return 0;
}

// ---------------------------------------------------------------------------------------
// UDP

void CEcUdpDevice::List::Append(Node* n) {
  // The links live in the node itself, so a node may be in one list at a time; appending one that
  // is still linked elsewhere would break that list. The list does no locking of its own.
  n->next = nullptr;
  n->previous = last;
  if (last) {
    last->next = n;
  } else {
    first = n;
  }
  last = n;
}

// The node must belong to this very list, which is not checked. Its links are cleared, so a caller
// walking the list has to read next beforehand.
void CEcUdpDevice::List::Remove(Node* n) {
  if (n->previous) {
    n->previous->next = n->next;
  } else {
    first = n->next;
  }
  if (n->next) {
    n->next->previous = n->previous;
  } else {
    last = n->previous;
  }
  n->next = n->previous = nullptr;
}

CEcUdpDevice::Node* CEcUdpDevice::List::TakeFirst() {
  Node* n = first;
  if (n) Remove(n);
  return n;
}

// Gives each node a 14-byte Ethernet header: broadcast destination, own source address and
// EtherType 0x88A4. UDP carries only the bytes after it, so a payload received at offset 14 forms
// a complete frame for CheckFrame.
CEcUdpDevice::CEcUdpDevice(const ecatmaster::TETHERNET_ADDRESS& mac) : CEcDevice(mac) {
  for (Node* pool : {receivePool_, sendPool_}) {
    for (int i = 0; i < 10; ++i) {
      std::memset(pool[i].frame, 0xFF, 6);
      std::memcpy(pool[i].frame + 6, mac.b, 6);
      pool[i].frame[12] = 0x88;
      pool[i].frame[13] = 0xA4;
    }
  }
  for (Node& n : receivePool_) freeReceive_.Append(&n);
  for (Node& n : sendPool_) freeSend_.Append(&n);
}

CEcUdpDevice::~CEcUdpDevice() { Close(); }

unsigned long CEcUdpDevice::Release() {
  const unsigned long left = identity_.Decrement();
  if (left == 0) delete this;
  return left;
}

// The receive loop copies the hook under the same lock and calls the copy, so a hook just replaced
// may still run once more.
void CEcUdpDevice::SetPassHook(std::function<void()> hook) {
  lock_.Enter();
  passHook_ = std::move(hook);
  lock_.Leave();
}

// Walks the interface list twice: first for the Ethernet interface whose hardware address is mac_,
// then for an IPv4 address under that name. It returns true even if there is no IPv4 address;
// address_ is then 0, which callers must check.
bool CEcUdpDevice::FindAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  std::string name;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    if (link->sll_hatype == ARPHRD_ETHER && link->sll_halen == 6 &&
        std::memcmp(link->sll_addr, mac_.b, 6) == 0) {
      name = a->ifa_name;
      break;
    }
  }
  in_addr_t address = 0, mask = 0;
  for (ifaddrs* a = list; a && !name.empty(); a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || name != a->ifa_name) continue;
    address = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
    if (a->ifa_netmask)
      mask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr;
    // The first IPv4 address listed is taken; further ones are ignored.
    break;
  }
  ::freeifaddrs(list);
  if (name.empty()) return false;
  const std::string speed = SysNet(name, "speed");
  const int mbit = std::atoi(speed.c_str());
  lock_.Enter();
  interface_ = name;
  address_ = address;
  mask_ = mask;
  // An unreadable speed converts to 0 and a reported "-1" stays negative; both become 100.
  linkSpeed_ = mbit > 0 ? mbit : 100;  // already Mbit/s
  lock_.Leave();
  return true;
}

void CEcUdpDevice::CheckLink() {
  lock_.Enter();
  const std::string name = interface_;
  lock_.Leave();
  const std::string state = name.empty() ? std::string() : SysNet(name, "operstate");
  // "unknown" counts as up because some drivers never report a state. A missing name or entry
  // gives an empty string and counts as down.
  linkDown_ = !(state == "up" || state == "unknown");
}

// Call with lock_ held. The -1 left behind tells ReceiveThread to open the sockets again and keeps
// SendFrame from using a closed descriptor.
void CEcUdpDevice::CloseSockets() {
  if (receiveSocket_ >= 0) {
    ::shutdown(receiveSocket_, SHUT_RDWR);  // wakes a receive blocked on it
    ::close(receiveSocket_);
    receiveSocket_ = -1;
  }
  if (sendSocket_ >= 0) {
    ::close(sendSocket_);
    sendSocket_ = -1;
  }
}

// Closes the old pair, builds a new one from copied settings without holding the lock, then
// publishes both together. Returns 0 or an error number, never a half-open pair.
int CEcUdpDevice::OpenSockets() {
  lock_.Enter();
  CloseSockets();
  const std::string name = interface_;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = address_;
  lock_.Leave();
  int error = 0;
  const auto make = [&error](sockaddr_in at, const std::string& device) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
      error = errno;
      return -1;
    }
    const int zero = 0, one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &zero, sizeof zero);  // as small as allowed
    // Broadcast permission is needed because SendFrame addresses the whole subnet, which the
    // kernel refuses otherwise.
    if (::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0 ||
        (!device.empty() && ::setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                                         static_cast<socklen_t>(device.size())) != 0) ||
        ::bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
      // Saved before close, which may overwrite errno.
      error = errno;
      ::close(s);
      return -1;
    }
    return s;
  };
  // Port 0 lets the system choose the sending port; only the receiving socket is bound to
  // kUdpPort.
  const int send = make(local, "");
  // Linux hands subnet broadcasts only to a socket bound to any address: the adapter is
  // chosen by the device binding instead.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kUdpPort);
  const int receive = send < 0 ? -1 : make(any, name);
  if (send < 0 || receive < 0) {
    if (send >= 0) ::close(send);
    return error ? error : EINVAL;
  }
  lock_.Enter();
  sendSocket_ = send;
  receiveSocket_ = receive;
  lock_.Leave();
  ++socketOpens_;
  return 0;
}

// Requires, in this order, an interface with mac_, a link that is up, an IPv4 address and working
// sockets. The base class opens after that, and its failure closes the sockets again.
int CEcUdpDevice::Open() {
  if (thread_.joinable()) return 0;
  stop_ = false;
  linkDown_ = true;
  if (!FindAddress()) return static_cast<int>(kErrNoUdpAdapter);
  CheckLink();
  if (linkDown_) return static_cast<int>(kErrOpenFailed);
  lock_.Enter();
  const bool noAddress = address_ == 0;
  lock_.Leave();
  if (noAddress) return static_cast<int>(kErrOpenFailed);
  if (OpenSockets() != 0) return static_cast<int>(kErrOpenFailed);
  const int result = CEcDevice::Open();
  if (result >= 0) {
    threadEnded_ = false;
    thread_ = std::thread([this] {
      ReceiveThread();
      threadEnded_ = true;
    });
  } else {
    lock_.Enter();
    CloseSockets();
    lock_.Leave();
  }
  return result;
}

// Sends the frame without its Ethernet header and keeps a copy in sent_, by which ReceiveLoop
// recognises the broadcast when it comes back. The lock is held throughout, so an echo cannot be
// matched before its copy is listed.
int CEcUdpDevice::SendFrame(const std::uint8_t* frame, std::uint32_t length) {
  lock_.Enter();
  if (!opened_ || address_ == 0) {
    lock_.Leave();
    return kErrNotOpen;
  }
  // The first test protects the subtraction: a length under 14 would wrap round as unsigned.
  if (!frame || length < 14 || length - 14 > kUdpPayloadBytes) {
    lock_.Leave();
    return kErrWrongLength;
  }
  if (Node* node = freeSend_.TakeFirst()) {
    std::memcpy(node->frame, frame, length);
    node->length = length - 14;
    sent_.Append(node);
  }
  // Keeps one node free for the next send. When the tenth copy takes the last node, the oldest is
  // recycled, so at most nine wait for their echo.
  if (freeSend_.Empty() && !sent_.Empty()) freeSend_.Append(sent_.TakeFirst());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kUdpPort);
  // Sets all host bits: host 5 under a 24-bit mask becomes 255. Both values are in network order,
  // so no conversion is needed.
  to.sin_addr.s_addr = address_ | ~mask_;
  const ssize_t sent = sendSocket_ < 0
                           ? -1
                           : ::sendto(sendSocket_, frame + 14, length - 14, MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (sent < 0) CloseSockets();  // the receive thread opens them again
  lock_.Leave();
  return sent < 0 ? kErrNothingReceived : 0;
}

std::size_t CEcUdpDevice::Queued() {
  lock_.Enter();
  std::size_t n = 0;
  for (Node* node = receiveQueue_.first; node; node = node->next) ++n;
  lock_.Leave();
  return n;
}

// Each pass takes a free node, blocks in recvfrom without the lock, then files the node under the
// lock. Meanwhile the node is in no list, so nobody else can reach it. The loop ends on stop_, a
// closed socket, an empty datagram, a lasting error or the lack of a free node; ReceiveThread
// decides what follows.
int CEcUdpDevice::ReceiveLoop() {
  int result = 0;
  while (!stop_ && (result == 0 || result == kErrConnectionReset)) {
    lock_.Enter();
    const int s = receiveSocket_;
    Node* node = freeReceive_.TakeFirst();
    std::function<void()> hook = passHook_;
    lock_.Leave();
    if (s < 0) {
      // The node was taken before the socket was tested and must go back, or the pool would
      // shrink.
      if (node) {
        lock_.Enter();
        freeReceive_.Append(node);
        lock_.Leave();
      }
      return result;
    }
    bool end = false;
    if (node) {
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      // MSG_TRUNC: the datagram's own length, so a longer one is seen and dropped whole.
      const ssize_t n = ::recvfrom(s, node->frame + 14, kUdpPayloadBytes, MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
      lock_.Enter();
      if (n < 0) {
        freeReceive_.Append(node);
        // A refused connection only reports on an earlier send, so the loop carries on; an
        // interrupted or empty wait is treated as no error.
        result = errno == ECONNREFUSED ? kErrConnectionReset : errno;
        if (errno == EINTR || errno == EAGAIN) result = 0;
      } else if (n == 0) {
        freeReceive_.Append(node);
        // A shutdown of the socket also shows up as a zero-length result, so this leads back to
        // ReceiveThread.
        end = true;
      } else if (static_cast<std::size_t>(n) > kUdpPayloadBytes ||
                 (from.sin_addr.s_addr & mask_) != (address_ & mask_)) {
        // Frames are taken from the adapter's own subnet only.
        freeReceive_.Append(node);
        // Counts datagrams of fitting size from another subnet; oversized ones are dropped
        // uncounted.
        if (static_cast<std::size_t>(n) <= kUdpPayloadBytes) ++foreign_;
      } else {
        const auto length = static_cast<std::uint32_t>(n);
        Node* own = sent_.first;
        // Length and every payload byte must agree; a datagram that differs in one byte is queued
        // as received.
        while (own && !(own->length == length &&
                        std::memcmp(own->frame + 14, node->frame + 14, length) == 0)) {
          own = own->next;
        }
        if (own) {  // our own broadcast: it and every one sent before it are done
          for (Node* done = sent_.first; done;) {
            // Read first because Remove clears the links. With A, B and C sent and B echoed, A and
            // B become free and C goes on waiting.
            Node* next = done->next;
            sent_.Remove(done);
            freeSend_.Append(done);
            if (done == own) break;
            done = next;
          }
          freeReceive_.Append(node);
          ++echoes_;
        } else {
          node->length = length;
          receiveQueue_.Append(node);
        }
      }
      lock_.Leave();
    }
    lock_.Enter();
    // If the queue holds the last nodes, its oldest frame is given up so that the next pass can
    // receive. The raw device, by contrast, drops the newest.
    if (freeReceive_.Empty() && !receiveQueue_.Empty())
      freeReceive_.Append(receiveQueue_.TakeFirst());
    lock_.Leave();
    // Called without the lock, so a slow hook does not hold up senders.
    if (hook) hook();
    if (end) break;
    // No node was free, for instance because all are kept through CheckFrame. Returning lets
    // ReceiveThread pause before it tries again.
    if (!node) return result;
  }
  return result;
}

// Keeps reception going across link loss and socket errors: it waits for the link, reopens closed
// sockets and enters ReceiveLoop again. Without a known address it searches once and ends if that
// fails.
void CEcUdpDevice::ReceiveThread() {
  threadId_ = std::this_thread::get_id();
  RaisePriority();
  while (!stop_) {
    CheckLink();
    if (linkDown_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    lock_.Enter();
    const bool known = address_ != 0;
    const bool closed = receiveSocket_ < 0;
    lock_.Leave();
    if (known) {
      if (closed && OpenSockets() != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      ReceiveLoop();
      // Without this pause a loop that returns at once would spin, possibly at real-time priority.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (!FindAddress()) break;
    lock_.Enter();
    const bool found = address_ != 0;
    lock_.Leave();
    if (!found || OpenSockets() != 0) break;
    ReceiveLoop();
  }
}

int CEcUdpDevice::ProcessRecvFrames() {
  lock_.Enter();
  for (Node* node = receiveQueue_.first; node;) {
    // Saved first, as Remove clears the node's links.
    Node* next = node->next;
    receiveQueue_.Remove(node);
    int keep = 0;
    // The 14 header bytes are added back to the payload length. A kept node stays in no list until
    // FreeRecvFrame returns it.
    if (CheckFrame(node->frame, node->length + 14, &keep) == 0 || keep == 0) {
      freeReceive_.Append(node);
    }
    node = next;
  }
  lock_.Leave();
  return 0;
}

// Finds the node by the start address of its frame, so the pointer must be exactly the one given
// to CheckFrame; others are ignored. Hand each frame back once, since a second append would break
// the list.
void CEcUdpDevice::FreeRecvFrame(std::uint8_t* frame) {
  if (!frame) return;
  for (Node& n : receivePool_) {
    if (n.frame == frame) {
      lock_.Enter();
      freeReceive_.Append(&n);
      lock_.Leave();
      return;
    }
  }
}

int CEcUdpDevice::Close() {
  // Set before the sockets close, so the thread woken by the shutdown finds the flag and leaves.
  stop_ = true;
  CEcDevice::Close();
  lock_.Enter();
  CloseSockets();
  lock_.Leave();
  // The lock is already released here; the thread needs it to finish, and joining while holding it
  // would deadlock.
  if (thread_.joinable()) {
    if (OnReceiveThread()) {
      thread_.detach();  // its loop ends on the flag; it never waits for itself
    } else {
      thread_.join();
    }
  }
  return 0;
}

}  // namespace kolvane
