/*
 * Keeps media attributes, byte buffers and lists of buffers in plain process memory, behind the
 * interfaces the factory functions at the end return. Each object owns its contents through a
 * vector or a smart pointer, so dropping the last reference frees them. Failures come back as
 * result codes, and a refused call leaves the object as it was. Nothing here locks a mutex, so
 * callers keep each object to one thread at a time.
 */
#include "platform/audio/media_objects.h"

#include <new>
#include <vector>

namespace platform {
namespace {

// Attributes sit in a vector and are found by a linear search, so the position of an item is also
// its index for GetItemByIndex.
class MediaType final : public IMFMediaType {
public:
    HRESULT SetGUID(const GUID& key, const GUID& value) override {
        // The member that does not match the type is still filled, with 0 here and GUID_NULL in
        // SetUINT32, so GetItemByIndex copies out a fully defined value.
        MFAttributeValue v{MF_ATTRIBUTE_TYPE::MF_ATTRIBUTE_GUID, 0, value};
        return Set(key, v);
    }
    HRESULT SetUINT32(const GUID& key, std::uint32_t value) override {
        MFAttributeValue v{MF_ATTRIBUTE_TYPE::MF_ATTRIBUTE_UINT32, value, GUID_NULL};
        return Set(key, v);
    }
    HRESULT GetGUID(const GUID& key, GUID* value) override {
        if (value == nullptr) {
            return E_POINTER;
        }
        const Item* item = Find(key);
        if (item == nullptr) {
            return MF_E_ATTRIBUTENOTFOUND;
        }
        // Nothing is converted: a key last set through SetUINT32 gives MF_E_INVALIDTYPE here, and
        // the caller's value stays untouched.
        if (item->value.type != MF_ATTRIBUTE_TYPE::MF_ATTRIBUTE_GUID) {
            return MF_E_INVALIDTYPE;
        }
        *value = item->value.guid;
        return S_OK;
    }
    HRESULT GetUINT32(const GUID& key, std::uint32_t* value) override {
        if (value == nullptr) {
            return E_POINTER;
        }
        const Item* item = Find(key);
        if (item == nullptr) {
            return MF_E_ATTRIBUTENOTFOUND;
        }
        if (item->value.type != MF_ATTRIBUTE_TYPE::MF_ATTRIBUTE_UINT32) {
            return MF_E_INVALIDTYPE;
        }
        *value = item->value.u32;
        return S_OK;
    }
    HRESULT GetCount(std::uint32_t* count) override {
        if (count == nullptr) {
            return E_POINTER;
        }
        *count = static_cast<std::uint32_t>(m_items.size());
        return S_OK;
    }
    // Both outputs are optional, so a caller can ask for the key alone. With two attributes, index
    // 1 is the last one and index 2 gives E_INVALIDARG.
    HRESULT GetItemByIndex(std::uint32_t index, GUID* key, MFAttributeValue* value) override {
        if (index >= m_items.size()) {
            return E_INVALIDARG;
        }
        if (key != nullptr) {
            *key = m_items[index].key;
        }
        if (value != nullptr) {
            *value = m_items[index].value;
        }
        return S_OK;
    }

private:
    struct Item {
        GUID key;
        MFAttributeValue value;
    };

    // The result points into m_items and holds only until Set adds an item, which may move the
    // storage; the getters use it at once.
    const Item* Find(const GUID& key) const {
        for (const Item& item : m_items) {
            if (item.key == key) {
                return &item;
            }
        }
        return nullptr;
    }

    // Replacing also takes over the new value's type. Setting A, B and then A again leaves two
    // items with A still at index 0.
    HRESULT Set(const GUID& key, const MFAttributeValue& value) {
        for (Item& item : m_items) {
            if (item.key == key) {
                item.value = value;
                return S_OK;
            }
        }
        m_items.push_back({key, value});
        return S_OK;
    }

    // Keys are unique, because Set is the one place that adds items and it looks for the key
    // first.
    std::vector<Item> m_items;
};

// A fixed block of bytes with a separately kept current length. Writing through the pointer from
// Lock does not change that length; the writer has to call SetCurrentLength.
class MemoryBuffer final : public IMFMediaBuffer {
public:
    MemoryBuffer(std::unique_ptr<std::uint8_t[]> data, std::uint32_t maxLength)
        : m_data(std::move(data)), m_maxLength(maxLength) {}

    HRESULT Lock(std::uint8_t** data, std::uint32_t* maxLength, std::uint32_t* currentLength) override {
        if (data == nullptr) {
            return E_POINTER;
        }
        // Locks are counted, not exclusive: two Locks give the same pointer and need two Unlocks,
        // and a third Unlock gets MF_E_INVALIDREQUEST.
        ++m_locks;
        *data = m_data.get();
        if (maxLength != nullptr) {
            *maxLength = m_maxLength;
        }
        if (currentLength != nullptr) {
            *currentLength = m_currentLength;
        }
        return S_OK;
    }
    HRESULT Unlock() override {
        if (m_locks == 0) {
            return MF_E_INVALIDREQUEST;
        }
        --m_locks;
        return S_OK;
    }
    HRESULT GetCurrentLength(std::uint32_t* length) override {
        if (length == nullptr) {
            return E_POINTER;
        }
        *length = m_currentLength;
        return S_OK;
    }
    HRESULT SetCurrentLength(std::uint32_t length) override {
        // A length equal to the maximum is accepted; a longer one is refused and the old length
        // stays.
        if (length > m_maxLength) {
            return E_INVALIDARG;
        }
        m_currentLength = length;
        return S_OK;
    }
    HRESULT GetMaxLength(std::uint32_t* length) override {
        if (length == nullptr) {
            return E_POINTER;
        }
        *length = m_maxLength;
        return S_OK;
    }

private:
    std::unique_ptr<std::uint8_t[]> m_data;
    std::uint32_t m_maxLength;
    std::uint32_t m_currentLength = 0;
    int m_locks = 0;
};

class Sample final : public IMFSample {
public:
    HRESULT AddBuffer(const std::shared_ptr<IMFMediaBuffer>& buffer) override {
        if (!buffer) {
            return E_POINTER;
        }
        // Duplicates are not filtered: a buffer added twice takes two indexes and is counted
        // twice.
        m_buffers.push_back(buffer);
        return S_OK;
    }
    HRESULT GetBufferCount(std::uint32_t* count) override {
        if (count == nullptr) {
            return E_POINTER;
        }
        *count = static_cast<std::uint32_t>(m_buffers.size());
        return S_OK;
    }
    // Hands out a further reference, so the buffer stays valid for the caller even after the
    // sample is gone.
    HRESULT GetBufferByIndex(std::uint32_t index, std::shared_ptr<IMFMediaBuffer>* buffer) override {
        if (buffer == nullptr) {
            return E_POINTER;
        }
        if (index >= m_buffers.size()) {
            return E_INVALIDARG;
        }
        *buffer = m_buffers[index];
        return S_OK;
    }

private:
    std::vector<std::shared_ptr<IMFMediaBuffer>> m_buffers;
};

}  // namespace

std::shared_ptr<IMFMediaType> NewMediaType() {
    return std::make_shared<MediaType>();
}

std::shared_ptr<IMFSample> NewSample() {
    return std::make_shared<Sample>();
}

// A length of 0 still allocates one byte, so Lock has real memory to point at, while the buffer
// reports a maximum of 0.
std::shared_ptr<IMFMediaBuffer> NewMemoryBuffer(std::uint32_t maxLength) {
    // Not cleared: large buffers stay untouched (and cost no memory) until they are written.
    std::unique_ptr<std::uint8_t[]> data(new (std::nothrow) std::uint8_t[maxLength > 0 ? maxLength : 1]);
    if (!data) {
        return nullptr;
    }
    return std::make_shared<MemoryBuffer>(std::move(data), maxLength);
}

}  // namespace platform
