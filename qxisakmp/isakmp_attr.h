// Data attributes: the one encoding shared by SA attributes and the
// configuration-mode pairs, the attribute length tables, and the pairs,
// lists and Attribute payloads of configuration mode, XAUTH and ZLan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Default value length of a variable attribute, 2 for a basic one, -1 for a
// type the exchange kind (2 or 4 phase 1, 6 configuration, 32 phase 2) does
// not know.
int getAttrLength(int type, int kind);
// 1 basic, 0 variable, -1 unknown; protocol 1 asks kind 2, others kind 32.
int getAttrType(int type, int protocol);

// Extended authentication's attributes come in two numberings: 13-20, and
// 16520-16527 for the same attributes in the later drafts (16528 and 16529
// have no older twin). Gateways speak either.
inline constexpr uint16_t kXAuthLaterShift = 16520 - 13;
inline bool xauth_later_numbered(int type) { return type >= 16520 && type <= 16527; }
// The 13-20 type of an attribute of either numbering; any other type as it is.
inline int xauth_attr(int type) { return xauth_later_numbered(type) ? type - kXAuthLaterShift : type; }

// One attribute as it stands on the wire.
struct AttrView {
    int basic = 0;
    uint16_t type = 0;   // without the format bit
    uint16_t value = 0;  // basic: the value; variable: the length
    const uint8_t* bytes = nullptr;  // variable only
};

enum class AttrRead { Ok, Cut, TooLong, PastBuffer };

// Reads the attribute at a with left bytes remaining; a variable value over
// max_len is TooLong, one past left is PastBuffer, fewer than 4 bytes Cut.
AttrRead attr_read(const uint8_t* a, size_t left, uint16_t max_len, AttrView* out);
// Writes the 4-byte attribute header; the caller adds a variable value.
void attr_write_header(uint8_t* buf, int basic, uint16_t type, uint16_t value);

class cAttValPair {
public:
    static constexpr uint16_t kMaxValue = 4096;

    cAttValPair(int kind, int format, uint16_t type, uint16_t value_or_length,
                const uint8_t* value, int request);
    cAttValPair(const cAttValPair& other);
    cAttValPair& operator=(const cAttValPair& other);
    ~cAttValPair() = default;

    // Bytes written, 0 without a buffer.
    int ToBuf(uint8_t* buf) const;
    // The attribute's length, or -1 (nothing kept).
    int FromBuf(const uint8_t* attr, int left, int kind);

    int kind() const { return kind_; }
    int format() const { return format_; }
    uint16_t type() const { return type_; }
    uint16_t value_or_length() const { return value_; }
    const uint8_t* value() const { return bytes_.get(); }
    int request() const { return request_; }
    // Overwrites a variable value with zeros (secrets go this way).
    void Wipe();

private:
    int kind_;
    int format_;
    uint16_t type_;
    uint16_t value_;
    std::unique_ptr<uint8_t[]> bytes_;
    int request_;
};

class cAttValList {
public:
    struct Node {
        std::unique_ptr<cAttValPair> pair;
        std::unique_ptr<Node> next;
    };

    cAttValList() = default;
    cAttValList(const cAttValList&) = delete;
    cAttValList& operator=(const cAttValList&) = delete;
    ~cAttValList() { Clear(); }

    void Append(cAttValPair* pair);  // the list takes it
    void AppendCopy(const cAttValPair& pair);
    void Clear();  // values are wiped first: a list may carry a password
    void TakeFrom(cAttValList& other);
    uint32_t count() const { return count_; }
    const Node* first() const { return first_.get(); }

private:
    uint32_t count_ = 0;
    std::unique_ptr<Node> first_;
    Node* last_ = nullptr;
};

class cAttValIter {
public:
    explicit cAttValIter(const cAttValList& list) : node_(list.first()) {}
    // The current pair, then moves on; null at the end.
    const cAttValPair* Next() {
        if (node_ == nullptr) return nullptr;
        const cAttValPair* p = node_->pair.get();
        node_ = node_->next.get();
        return p;
    }

private:
    const cAttValList::Node* node_;
};

// Attribute payload types: 1 request, 2 reply, 3 set, 4 acknowledge.
int createAttributePayload(uint8_t* buf, uint8_t next, uint8_t type, const uint8_t identifier[2],
                           const cAttValList& list);
int processAttributePayload(const uint8_t* payload, size_t avail, uint8_t* type,
                            uint8_t identifier[2], cAttValList& list, int* notify);
