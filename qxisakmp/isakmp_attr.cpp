#include "qxisakmp/isakmp_attr.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>

#include "lib/qxu/qxprint.h"
#include "qxisakmp/isakmp_debug.h"
#include "qxisakmp/isakmp_layout.h"
#include "qxisakmp/isakmp_types.h"
#include "qxisakmp/qxikenames.h"

int getAttrLength(int type, int kind) {
    switch (kind) {
    case 2:
    case 4:
        if ((type >= 1 && type <= 5) || type == 11) return 2;
        if (type >= 6 && type <= 8) return 96;
        if (type == 12) return 4;
        return -1;
    case 6:
        type = xauth_attr(type);
        if (type == 13 || type == 20) return 2;
        if (type >= 14 && type <= 19) return 0;
        if (type == 16384) return 20;
        return -1;
    case 32:
        if (type == 2) return 4;
        if (type == 1 || (type >= 3 && type <= 9)) return 2;
        return -1;
    default:
        if (qx_verbose) qx_debug_log(0, 0, "getAttrLength: ERROR - unknown exchange %d", kind);
        return -1;
    }
}

int getAttrType(int type, int protocol) {
    const int length = getAttrLength(type, protocol == 1 ? 2 : 32);
    if (length < 0) {
        if (qx_verbose) qx_debug_log(0, 0, "getAttrType: unknown attribute");
        return -1;
    }
    return length <= 2 ? 1 : 0;
}

AttrRead attr_read(const uint8_t* a, size_t left, uint16_t max_len, AttrView* out) {
    if (left < 4) return AttrRead::Cut;
    const uint16_t first = get_be16(a);
    out->basic = (first & 0x8000) != 0;
    out->type = first & 0x7fff;
    out->value = get_be16(a + 2);
    out->bytes = nullptr;
    if (out->basic) return AttrRead::Ok;
    if (out->value > max_len) return AttrRead::TooLong;
    if (4u + out->value > left) return AttrRead::PastBuffer;
    out->bytes = a + 4;
    return AttrRead::Ok;
}

void attr_write_header(uint8_t* buf, int basic, uint16_t type, uint16_t value) {
    put_be16(buf, static_cast<uint16_t>((type & 0x7fff) | (basic ? 0x8000 : 0)));
    put_be16(buf + 2, value);
}

namespace {

std::unique_ptr<uint8_t[]> copy_bytes(const uint8_t* bytes, size_t n) {
    if (bytes == nullptr || n == 0) return nullptr;
    std::unique_ptr<uint8_t[]> p(new uint8_t[n]);
    std::memcpy(p.get(), bytes, n);
    return p;
}

}  // namespace

cAttValPair::cAttValPair(int kind, int format, uint16_t type, uint16_t value_or_length,
                         const uint8_t* value, int request)
    : kind_(kind), format_(format), type_(type & 0x7fff), value_(value_or_length), request_(request) {
    if (format_ == 0) {
        if (value_ > kMaxValue) {
            if (qx_verbose)
                qx_debug_log(0, 0, "cAttValPair: WARNING: longvalue length %d exceeds max value of %d",
                             value_, kMaxValue);
            value_ = kMaxValue;
        }
        bytes_ = copy_bytes(value, value_);
    }
}

cAttValPair::cAttValPair(const cAttValPair& o)
    : kind_(o.kind_), format_(o.format_), type_(o.type_), value_(o.value_), request_(o.request_) {
    if (format_ == 0) bytes_ = copy_bytes(o.bytes_.get(), value_);
}

cAttValPair& cAttValPair::operator=(const cAttValPair& o) {
    if (this != &o) {
        auto bytes = o.format_ == 0 ? copy_bytes(o.bytes_.get(), o.value_) : nullptr;
        kind_ = o.kind_;
        format_ = o.format_;
        type_ = o.type_;
        value_ = o.value_;
        request_ = o.request_;
        bytes_ = std::move(bytes);
    }
    return *this;
}

int cAttValPair::ToBuf(uint8_t* buf) const {
    if (buf == nullptr) {
        if (qx_verbose) qx_debug_log(0, 0, "cAttValPair::ToBuf: no buf!");
        return 0;
    }
    if (format_ != 0) {
        attr_write_header(buf, 1, type_, value_);
        debugIsakmpValue(buf, 1, kind_);
        return 4;
    }
    int length = value_;
    if (length == 0) {
        const int d = getAttrLength(type_, kind_ == 2 ? 32 : kind_ == 6 ? 6 : 2);
        length = d > 0 ? d : 0;
    }
    attr_write_header(buf, 0, type_, static_cast<uint16_t>(length));
    if (bytes_ && value_ != 0)
        std::memcpy(buf + 4, bytes_.get(), static_cast<size_t>(length));
    else
        std::memset(buf + 4, 0, static_cast<size_t>(length));
    debugIsakmpValue(buf, 0, kind_);
    return 4 + length;
}

int cAttValPair::FromBuf(const uint8_t* attr, int left, int kind) {
    AttrView v;
    switch (attr_read(attr, left < 0 ? 0 : static_cast<size_t>(left), kMaxValue, &v)) {
    case AttrRead::Cut:
        if (qx_verbose) qx_debug_log(0, 0, "processIsakmpValue: attribute header cut at %d bytes", left);
        return -1;
    case AttrRead::TooLong:
        if (qx_verbose) qx_debug_log(0, 0, "processIsakmpValue: cannot process value of length %d", v.value);
        return -1;
    case AttrRead::PastBuffer:
        if (qx_verbose)
            qx_debug_log(0, 0, "processIsakmpValue: len %d exceeds buffer len %d", v.value, left);
        return -1;
    case AttrRead::Ok: break;
    }
    kind_ = kind;
    format_ = v.basic;
    type_ = v.type;
    value_ = v.value;
    request_ = 0;
    if (v.basic) {
        bytes_.reset();
        return 4;
    }
    bytes_ = copy_bytes(v.bytes, v.value);
    return 4 + v.value;
}

void cAttValList::Append(cAttValPair* pair) {
    auto node = std::make_unique<Node>();
    node->pair.reset(pair);
    Node* raw = node.get();
    if (last_ == nullptr)
        first_ = std::move(node);
    else
        last_->next = std::move(node);
    last_ = raw;
    ++count_;
}

void cAttValList::AppendCopy(const cAttValPair& pair) { Append(new cAttValPair(pair)); }

void cAttValPair::Wipe() {
    if (bytes_ && value_ != 0) OPENSSL_cleanse(bytes_.get(), value_);
}

void cAttValList::Clear() {
    for (Node* n = first_.get(); n != nullptr; n = n->next.get()) n->pair->Wipe();
    // Unlinked one at a time, so a long list does not recurse.
    while (first_) first_ = std::move(first_->next);
    last_ = nullptr;
    count_ = 0;
}

void cAttValList::TakeFrom(cAttValList& other) {
    if (&other == this) return;
    Clear();
    first_ = std::move(other.first_);
    last_ = other.last_;
    count_ = other.count_;
    other.last_ = nullptr;
    other.count_ = 0;
}

int createAttributePayload(uint8_t* buf, uint8_t next, uint8_t type, const uint8_t identifier[2],
                           const cAttValList& list) {
    using namespace isakmp_layout;
    if (identifier[0] == 0 && identifier[1] == 0 && qx_verbose)
        qx_debug_log(0, 0, "createAttributePayload: Hmmm, zero uniqueId. Rare...");
    Fields f;
    f.num[G_NEXT] = next;
    f.num[A_TYPE] = type;
    f.ptr[A_IDENT] = identifier;
    layout_write(kAttribute, buf, f);
    debugAttributePayload(buf, 1);
    int pos = 8;
    cAttValIter it(list);
    while (const cAttValPair* p = it.Next()) pos += p->ToBuf(buf + pos);
    put_be16(buf + 2, static_cast<uint16_t>(pos));
    debugAttributePayloadLen(buf);
    return pos;
}

int processAttributePayload(const uint8_t* payload, size_t avail, uint8_t* type,
                            uint8_t identifier[2], cAttValList& list, int* notify) {
    using namespace isakmp_layout;
    Fields f;
    const LayoutResult r = layout_read(kAttribute, payload, avail, f);
    if (r.error == LayoutError::Reserved) {
        if (qx_verbose)
            qx_debug_log(0, 0, "processAttributePayload: non-zero reserved field in header <%d>",
                         r.field == G_RESERVED ? 1 : 2);
        *notify = NOTIFY_PAYLOAD_MALFORMED;
        return -1;
    }
    if (r.error != LayoutError::None || r.length < 12) {
        if (qx_verbose) qx_debug_log(0, 0, "processAttributePayload: Length %d too short", r.length);
        *notify = NOTIFY_PAYLOAD_MALFORMED;
        return -1;
    }
    debugAttributePayload(payload, 0);
    *type = static_cast<uint8_t>(f.num[A_TYPE]);
    std::memcpy(identifier, f.ptr[A_IDENT], 2);
    list.Clear();
    try {
        cAttValList got;
        const int length = static_cast<int>(r.length);
        int pos = 8;
        while (pos < length) {
            cAttValPair scratch(6, 1, 0, 0, nullptr, 0);
            const int n = scratch.FromBuf(payload + pos, length - pos, 6);
            if (n < 0) return -1;
            debugIsakmpValue(payload + pos, scratch.format(), 6);
            if (qx_verbose)
                qx_debug_log(0, 0, "processAttributePayload: received %s",
                             qxisakmp_attr_name(scratch.type(), 6));
            got.AppendCopy(scratch);
            scratch.Wipe();
            pos += n;
        }
        list.TakeFrom(got);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return static_cast<int>(r.length);
}
