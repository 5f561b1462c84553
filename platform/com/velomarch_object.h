#pragma once
// What every IVelomarch object shares, the server's CVelomarch, the proxy a client holds
// across the bus and the transport tests' fake alike: the interfaces QueryInterface answers
// and the object as the one connection point of its own container. Advise and Unadvise stay
// with each object, which reaches its sink table in its own way.
//
//   QueryInterface   IUnknown, IVelomarch, IConnectionPointContainer, IConnectionPoint; any
//                    other, IDispatch included (there is no dispatch member), E_NOINTERFACE
//   container        FindConnectionPoint(IID__IVelomarchEventi) and EnumConnectionPoints:
//                    the object itself
//   point            GetConnectionInterface: IID__IVelomarchEventi; its container: the
//                    object; EnumConnections: nothing, even while sinks are connected, since
//                    Advise keeps them in the sink table and not in a list of the point
//
// The connection-point calls are answered where they are made: on a proxy they never
// travel, since their answers do not depend on the server.
#include <memory>

#include "platform/com/ivelomarch.h"

namespace com {

class VelomarchObject : public IVelomarch,
                        public IConnectionPointContainer,
                        public IConnectionPoint {
 public:
  HRESULT QueryInterface(const IID& iid, std::shared_ptr<IUnknown>* object) final;
  HRESULT FindConnectionPoint(const IID& iid, std::shared_ptr<IConnectionPoint>* point) final;
  HRESULT EnumConnectionPoints(std::shared_ptr<IEnumConnectionPoints>* points) final;
  HRESULT GetConnectionInterface(IID* iid) final;
  HRESULT GetConnectionPointContainer(std::shared_ptr<IConnectionPointContainer>* container) final;
  HRESULT EnumConnections(std::shared_ptr<IEnumConnections>* connections) final;

 private:
  std::shared_ptr<IConnectionPoint> SelfAsPoint();
};

}  // namespace com
