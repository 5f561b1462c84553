#include "platform/com/bus_server.h"

#include <utility>
#include <vector>

#include "platform/com/bus_marshal.h"
#include "platform/com/bus_names.h"
#include "platform/com/remote_sink.h"

namespace com::bus {

struct BusServer::ClientObject {
  std::string path;
  std::string creator;  // unique name of the connection that created it
  std::shared_ptr<IVelomarch> object;
  std::unique_ptr<sdbus::IObject> busObject;
};

namespace {

[[noreturn]] void ThrowUnknownObject(const std::string& path) {
  throw sdbus::Error(kUnknownObject, "No such object " + path);
}

}  // namespace

BusServer::BusServer(sdbus::IConnection& connection, Factory factory, size_t maxCallThreads)
    : connection_(connection), factory_(std::move(factory)), pool_(maxCallThreads) {
  WatchDeadConnections();
  RegisterFactory();
}

BusServer::~BusServer() {
  // Objects go first so that no new call reaches the pool while it drains.
  std::map<std::string, std::shared_ptr<ClientObject>> objects;
  {
    std::lock_guard lock(mutex_);
    objects.swap(objects_);
  }
  for (auto& [path, client] : objects) client->busObject.reset();
  factoryObject_.reset();
}

void BusServer::SetObjectCountListener(ObjectCountListener listener) {
  std::lock_guard lock(mutex_);
  objectCountListener_ = std::move(listener);
}

size_t BusServer::LiveObjects() const {
  std::lock_guard lock(mutex_);
  return objects_.size();
}

void BusServer::ReportObjectCount() {
  ObjectCountListener listener;
  size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    listener = objectCountListener_;
    count = objects_.size();
  }
  if (listener) listener(count);
}

void BusServer::RegisterFactory() {
  factoryObject_ = sdbus::createObject(connection_, kFactoryPath);
  factoryObject_->registerMethod(kFactoryInterface, "CreateInstance", "", "o",
                                 [this](sdbus::MethodCall call) {
                                   const std::string path = CreateInstance(call.getSender());
                                   auto reply = call.createReply();
                                   reply << sdbus::ObjectPath(path);
                                   reply.send();
                                 });
  factoryObject_->registerMethod(kFactoryInterface, "Release", "o", "i",
                                 [this](sdbus::MethodCall call) {
                                   sdbus::ObjectPath path;
                                   call >> path;
                                   const int32_t hr = Release(call.getSender(), path);
                                   auto reply = call.createReply();
                                   reply << hr;
                                   reply.send();
                                 });
  factoryObject_->finishRegistration();
}

void BusServer::WatchDeadConnections() {
  nameOwnerWatch_ = connection_.addMatch(
      "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
      "member='NameOwnerChanged'",
      [this](sdbus::Message& message) {
        std::string name, oldOwner, newOwner;
        try {
          message >> name >> oldOwner >> newOwner;
        } catch (const sdbus::Error&) {
          return;
        }
        if (!name.empty() && name[0] == ':' && newOwner.empty()) ForgetConnection(name);
      });
}

std::string BusServer::CreateInstance(const std::string& creator) {
  std::shared_ptr<IVelomarch> object = factory_ ? factory_() : nullptr;
  if (!object) throw sdbus::Error(kServerEnding, "server ending");
  auto client = std::make_shared<ClientObject>();
  client->creator = creator;
  client->object = std::move(object);
  {
    std::lock_guard lock(mutex_);
    client->path = kObjectPathPrefix + std::to_string(nextObjectNumber_++);
  }
  client->busObject = sdbus::createObject(connection_, client->path);
  RegisterMethods(*client->busObject, client);
  client->busObject->finishRegistration();
  {
    std::lock_guard lock(mutex_);
    objects_[client->path] = client;
  }
  ReportObjectCount();
  return client->path;
}

int32_t BusServer::Release(const std::string& caller, const std::string& path) {
  std::shared_ptr<ClientObject> released;
  {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(path);
    if (it == objects_.end() || it->second->creator != caller) ThrowUnknownObject(path);
    released = std::move(it->second);
    objects_.erase(it);
  }
  released->busObject.reset();  // calls already on the pool keep the object until they end
  ReportObjectCount();
  return ToInt(S_OK);
}

void BusServer::ForgetConnection(const std::string& uniqueName) {
  std::vector<std::shared_ptr<ClientObject>> released;
  std::map<uint32_t, std::shared_ptr<IConnectionPoint>> cookies;
  {
    std::lock_guard lock(mutex_);
    for (auto it = objects_.begin(); it != objects_.end();) {
      if (it->second->creator == uniqueName) {
        released.push_back(std::move(it->second));
        it = objects_.erase(it);
      } else {
        ++it;
      }
    }
    auto advised = cookiesByConnection_.find(uniqueName);
    if (advised != cookiesByConnection_.end()) {
      cookies = std::move(advised->second);
      cookiesByConnection_.erase(advised);
    }
  }
  // Through the point each was advised on; the table is the process's, shared by all.
  for (const auto& [cookie, point] : cookies) point->Unadvise(cookie);
  for (auto& client : released) client->busObject.reset();
  if (!released.empty()) ReportObjectCount();
}

std::pair<int32_t, uint32_t> BusServer::Advise(ClientObject& client) {
  auto container =
      QueryAs<IConnectionPointContainer>(*client.object, IID_IConnectionPointContainer);
  std::shared_ptr<IConnectionPoint> point;
  if (!container || container->FindConnectionPoint(IID__IVelomarchEventi, &point) != S_OK ||
      !point) {
    return {ToInt(CONNECT_E_NOCONNECTION), 0};
  }
  auto sink = std::make_shared<RemoteSink>(connection_, client.creator);
  uint32_t cookie = 0;
  const HRESULT hr = point->Advise(sink, &cookie);
  if (hr == S_OK) {
    sink->BindCookie(cookie);
    std::lock_guard lock(mutex_);
    cookiesByConnection_[client.creator][cookie] = point;
  }
  return {ToInt(hr), cookie};
}

int32_t BusServer::Unadvise(ClientObject& client, uint32_t cookie) {
  {
    // A connection unadvises only the sinks it advised.
    std::lock_guard lock(mutex_);
    auto advised = cookiesByConnection_.find(client.creator);
    if (advised == cookiesByConnection_.end() || advised->second.count(cookie) == 0) {
      return ToInt(CONNECT_E_NOCONNECTION);
    }
  }
  auto container =
      QueryAs<IConnectionPointContainer>(*client.object, IID_IConnectionPointContainer);
  std::shared_ptr<IConnectionPoint> point;
  if (!container || container->FindConnectionPoint(IID__IVelomarchEventi, &point) != S_OK ||
      !point) {
    return ToInt(CONNECT_E_NOCONNECTION);
  }
  const HRESULT hr = point->Unadvise(cookie);
  if (hr == S_OK) {
    std::lock_guard lock(mutex_);
    cookiesByConnection_[client.creator].erase(cookie);
  }
  return ToInt(hr);
}

template <typename... Args>
void BusServer::BindMethod(sdbus::IObject& object, const std::shared_ptr<ClientObject>& client,
                           HRESULT (IVelomarch::*member)(Args...), const char* name) {
  std::weak_ptr<ClientObject> weak = client;
  object.registerMethod(kInterface, name, InSignature<Args...>(), OutSignature<Args...>(),
                        [this, weak, member](sdbus::MethodCall call) {
                          auto target = weak.lock();
                          if (!target || call.getSender() != target->creator) {
                            ThrowUnknownObject(call.getPath());
                          }
                          auto values = std::make_shared<StorageTuple<Args...>>();
                          ReadArguments<Args...>(call, *values);  // InvalidArgs: refused here
                          pool_.Submit([target, member, values, call]() mutable {
                            const HRESULT hr = InvokeMember(*target->object, member, *values);
                            try {
                              auto reply = call.createReply();
                              WriteResults<Args...>(reply, hr, *values);
                              reply.send();
                            } catch (const sdbus::Error&) {
                              // The caller has gone; nothing waits for this reply.
                            }
                          });
                        });
}

void BusServer::RegisterMethods(sdbus::IObject& object,
                                const std::shared_ptr<ClientObject>& client) {
  const auto Bind = [&](auto member, const char* name) {
    BindMethod(object, client, member, name);
  };
#include "platform/com/velomarch_method_table.inc"

  std::weak_ptr<ClientObject> weak = client;
  const auto owned = [weak](sdbus::MethodCall& call) {
    auto target = weak.lock();
    if (!target || call.getSender() != target->creator) ThrowUnknownObject(call.getPath());
    return target;
  };
  object.registerMethod(kConnectionPointInterface, "Advise", "", "iu",
                        [this, owned](sdbus::MethodCall call) {
                          auto target = owned(call);
                          const auto [hr, cookie] = Advise(*target);
                          auto reply = call.createReply();
                          reply << hr << cookie;
                          reply.send();
                        });
  object.registerMethod(kConnectionPointInterface, "Unadvise", "u", "i",
                        [this, owned](sdbus::MethodCall call) {
                          auto target = owned(call);
                          uint32_t cookie = 0;
                          call >> cookie;
                          const int32_t hr = Unadvise(*target, cookie);
                          auto reply = call.createReply();
                          reply << hr;
                          reply.send();
                        });
}

}  // namespace com::bus
