// The devices one search returned, and an enumerator over them.
//
// Threads: any. The collection does not change; an enumerator keeps its position under a lock.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/upnp.h"

namespace platform::upnp {

using DeviceList = std::vector<std::shared_ptr<IUPnPDevice>>;

class CUpnpDevices final : public IUPnPDevices {
public:
    explicit CUpnpDevices(DeviceList devices)
        : m_devices(std::make_shared<const DeviceList>(std::move(devices))) {}
    HRESULT get_Count(long* count) override;
    HRESULT get__NewEnum(std::shared_ptr<IEnumUPnPDevices>* out) override;

private:
    const std::shared_ptr<const DeviceList> m_devices;
};

class CUpnpDeviceEnumerator final : public IEnumUPnPDevices {
public:
    explicit CUpnpDeviceEnumerator(std::shared_ptr<const DeviceList> devices)
        : m_devices(std::move(devices)) {}
    HRESULT Reset() override;
    HRESULT Next(std::shared_ptr<IUPnPDevice>* out) override;

private:
    const std::shared_ptr<const DeviceList> m_devices;
    std::mutex m_lock;  // guards m_next
    std::size_t m_next = 0;
};

}  // namespace platform::upnp
