#pragma once
// The server end of a bus benchmark's own side: BusServer on a connection of its own under
// the service's name, answering on the connection's event-loop thread, and the client
// library's proxy to it.
#include <sdbus-c++/sdbus-c++.h>

#include <memory>
#include <string>

#include "platform/com/bus_client.h"
#include "platform/com/bus_names.h"
#include "platform/com/bus_server.h"

namespace bench_support {

class BusServerSide {
 public:
  // The bus's refusals throw sdbus::Error.
  void Start(com::bus::BusServer::Factory factory) {
    connection_ = sdbus::createSessionBusConnection();
    connection_->requestName(com::bus::kServiceName);
    server_ = std::make_unique<com::bus::BusServer>(*connection_, std::move(factory));
    connection_->enterEventLoopAsync();
  }

  // A client of the client library on its own connection; false with a reason otherwise.
  static bool Connect(std::shared_ptr<com::bus::BusVelomarchProxy>* client, std::string* error,
                      com::bus::Executor executor = {}) {
    if (com::bus::BusVelomarchProxy::Create(client, std::move(executor)) == com::S_OK) return true;
    *error = "the client library could not create an object";
    return false;
  }

  // After the clients have gone.
  void Stop() {
    if (connection_) connection_->leaveEventLoop();
    server_.reset();
    if (connection_) connection_->releaseName(com::bus::kServiceName);
    connection_.reset();
  }

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<com::bus::BusServer> server_;
};

}  // namespace bench_support
