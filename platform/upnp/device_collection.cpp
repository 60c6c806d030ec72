/*
 * Exposes the fixed result list of one search as a count and as enumerators. Each enumerator
 * shares ownership of the list but has its own position, so it outlives the collection and does
 * not disturb other enumerators.
 */
#include "platform/upnp/device_collection.h"

namespace platform::upnp {

HRESULT CUpnpDevices::get_Count(long* count) {
    if (count == nullptr) {
        return E_POINTER;
    }
    *count = static_cast<long>(m_devices->size());
    return S_OK;
}

HRESULT CUpnpDevices::get__NewEnum(std::shared_ptr<IEnumUPnPDevices>* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = std::make_shared<CUpnpDeviceEnumerator>(m_devices);
    return S_OK;
}

HRESULT CUpnpDeviceEnumerator::Reset() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_next = 0;
    return S_OK;
}

HRESULT CUpnpDeviceEnumerator::Next(std::shared_ptr<IUPnPDevice>* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    // The end test and the increment share one lock, so two threads calling Next never take the
    // same position.
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_next >= m_devices->size()) {
        out->reset();
        return S_FALSE;
    }
    *out = (*m_devices)[m_next++];
    return S_OK;
}

}  // namespace platform::upnp
