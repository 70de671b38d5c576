/*
 * Reads and writes ISAKMP structures by walking tables of field rules instead of having code for
 * each payload. layout_read and layout_write handle the rules in order and keep the value of rule
 * i in slot i of Fields, so a table's order is both the wire order and the numbering callers rely
 * on. Variable parts are returned as pointers into the packet, which must therefore outlive the
 * Fields. Nested payloads lie in a Rest field, which is read again with another layout.
 */
#include "qxisakmp/isakmp_layout.h"

#include <cstring>

// No bounds are checked in these four helpers; the caller must have the bytes. 01 f4 reads as 500.
uint16_t get_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get_be32(const uint8_t* p) {
    // Each byte is widened before the shift, because as a plain int a high first byte would be
    // shifted into the sign bit.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void put_be16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

namespace {

// Any width other than 1 or 2 touches four bytes, so number rules must be 1, 2 or 4 wide.
uint32_t read_num(const uint8_t* p, int width) {
    switch (width) {
    case 1: return p[0];
    case 2: return get_be16(p);
    default: return get_be32(p);
    }
}

// Values too large for the width lose their high bytes: 300 written with width 1 becomes 44.
void write_num(uint8_t* p, int width, uint32_t v) {
    switch (width) {
    case 1: p[0] = static_cast<uint8_t>(v); break;
    case 2: put_be16(p, static_cast<uint16_t>(v)); break;
    default: put_be32(p, v); break;
    }
}

}  // namespace

// The smallest length a payload may state, as Spi and Rest can be empty. For a notification this
// is 4 + 4 + 1 + 1 + 2 = 12.
uint32_t layout_fixed_size(const Layout& layout) {
    uint32_t n = 0;
    for (int i = 0; i < layout.count; ++i)
        if (layout.rules[i].kind != FieldKind::Spi && layout.rules[i].kind != FieldKind::Rest)
            n += layout.rules[i].width;
    return n;
}

// Stops at the first error with the index of the offending rule in r.field; slots filled before it
// keep their values, and later ones are not touched.
LayoutResult layout_read(const Layout& layout, const uint8_t* p, size_t avail, Fields& out) {
    LayoutResult r;
    const uint32_t fixed = layout_fixed_size(layout);
    // Until the length field is read, the layout's end is what is available.
    size_t end = avail;
    size_t pos = 0;
    // Set by a SpiSize rule, which must therefore stand before the Spi rule in a table; otherwise
    // the SPI is read as empty.
    uint32_t spi_size = 0;
    bool has_length = false;
    for (int i = 0; i < layout.count; ++i) {
        const FieldRule& f = layout.rules[i];
        switch (f.kind) {
        case FieldKind::Spi:
            // A notification of length 16 that claims an 8-byte SPI fails here: the SPI starts at
            // 12 and would end at 20.
            if (pos + spi_size > end) {
                r.error = LayoutError::SpiPast;
                r.field = i;
                return r;
            }
            out.ptr[i] = p + pos;
            out.len[i] = spi_size;
            pos += spi_size;
            continue;
        case FieldKind::Rest:
            // Takes everything up to the end, so a Rest rule must be the last. It may be empty,
            // and the pointer then stands just past the payload's data and must not be read.
            out.ptr[i] = p + pos;
            out.len[i] = static_cast<uint32_t>(end - pos);
            pos = end;
            continue;
        default: break;
        }
        if (pos + f.width > end) {
            // Running out before the length field is read means the input itself is cut off;
            // afterwards it means the stated length is too small.
            r.error = has_length ? LayoutError::LengthShort : LayoutError::Truncated;
            r.field = i;
            return r;
        }
        const uint8_t* q = p + pos;
        switch (f.kind) {
        case FieldKind::Bytes:
            out.ptr[i] = q;
            out.len[i] = f.width;
            break;
        case FieldKind::Reserved:
            // Stored before the zero test, so the caller can report the value that was refused. At
            // most four bytes are stored, but all are tested.
            out.num[i] = read_num(q, f.width > 4 ? 4 : f.width);
            for (int k = 0; k < f.width; ++k)
                if (q[k] != 0) {
                    r.error = LayoutError::Reserved;
                    r.field = i;
                    return r;
                }
            break;
        case FieldKind::Length: {
            const uint32_t len = read_num(q, f.width);
            out.num[i] = len;
            // Set before the checks, so a refused length is still told to the caller.
            r.length = len;
            has_length = true;
            // A proposal needs at least 8 bytes, so a stated 7 is LengthShort; a stated 40 with 32
            // available is LengthPast.
            if (len < 4 || len < fixed) {
                r.error = LayoutError::LengthShort;
                r.field = i;
                return r;
            }
            if (len > avail) {
                r.error = LayoutError::LengthPast;
                r.field = i;
                return r;
            }
            // The length counts from the start of the structure, not from this field. From here
            // on, fields cannot run into the payload that follows.
            end = len;
            break;
        }
        case FieldKind::SpiSize:
            out.num[i] = q[0];
            spi_size = q[0];
            break;
        default:
            out.num[i] = read_num(q, f.width);
            break;
        }
        pos += f.width;
    }
    // Without a length field the size is what the rules consumed, 40 bytes for the vendor fields.
    if (!has_length) r.length = static_cast<uint32_t>(pos);
    return r;
}

// There is no room argument: buf must hold the fixed size plus the variable parts.
uint32_t layout_write(const Layout& layout, uint8_t* buf, const Fields& in) {
    uint32_t pos = 0;
    int length_field = -1;
    uint32_t length_pos = 0;
    for (int i = 0; i < layout.count; ++i) {
        const FieldRule& f = layout.rules[i];
        uint8_t* q = buf + pos;
        switch (f.kind) {
        case FieldKind::Num:
        case FieldKind::SpiSize:
            // The SPI size written comes from num, but the SPI's bytes are counted by len in its
            // own slot. The caller must keep the two equal, or a reader will split the payload
            // elsewhere.
            write_num(q, f.width, in.num[i]);
            pos += f.width;
            break;
        case FieldKind::Reserved:
            std::memset(q, 0, f.width);
            pos += f.width;
            break;
        case FieldKind::Length:
            length_field = i;
            // The total is not known yet, so only the position is kept and the field is filled
            // after the loop.
            length_pos = pos;
            pos += f.width;
            break;
        case FieldKind::Bytes:
        case FieldKind::Spi:
        case FieldKind::Rest: {
            // A null pointer with a length leaves that many zero bytes. memmove allows the source
            // to overlap the place being written, for instance when the data already lies in buf.
            const uint32_t n = f.kind == FieldKind::Bytes ? f.width : in.len[i];
            if (in.ptr[i] != nullptr && n != 0)
                std::memmove(q, in.ptr[i], n);
            else if (n != 0)
                std::memset(q, 0, n);
            pos += n;
            break;
        }
        }
    }
    if (length_field >= 0) {
        const int w = layout.rules[length_field].width;
        // The packet header's length is filled by the sender once the last
        // payload is written.
        write_num(buf + length_pos, w, w == 4 ? 0 : pos);
    }
    return pos;
}

namespace isakmp_layout {
namespace {

// Puts the same three fields in slots 0 to 2 of each payload table, so a payload's own fields
// start at slot 3.
#define GENERIC_FIELDS                                                        \
    {"next", FieldKind::Num, 1}, {"reserved", FieldKind::Reserved, 1},        \
        {"length", FieldKind::Length, 2}

// The cookies and the message id are Bytes and so keep their wire order. This is the one table
// with a 4-byte length, the width that layout_write leaves at 0.
const FieldRule kHeaderRules[] = {
    {"icookie", FieldKind::Bytes, 8}, {"rcookie", FieldKind::Bytes, 8},
    {"next", FieldKind::Num, 1},      {"version", FieldKind::Num, 1},
    {"exchange", FieldKind::Num, 1},  {"flags", FieldKind::Num, 1},
    {"msgid", FieldKind::Bytes, 4},   {"length", FieldKind::Length, 4},
};
const FieldRule kGenericRules[] = {GENERIC_FIELDS, {"data", FieldKind::Rest, 0}};
const FieldRule kSaRules[] = {GENERIC_FIELDS,
                              {"doi", FieldKind::Num, 4},
                              {"situation", FieldKind::Num, 4},
                              {"proposals", FieldKind::Rest, 0}};
// With a 4-byte SPI the nested payloads start at offset 12.
const FieldRule kProposalRules[] = {GENERIC_FIELDS,
                                    {"number", FieldKind::Num, 1},
                                    {"protocol", FieldKind::Num, 1},
                                    {"spi_size", FieldKind::SpiSize, 1},
                                    {"transforms", FieldKind::Num, 1},
                                    {"spi", FieldKind::Spi, 0},
                                    {"payloads", FieldKind::Rest, 0}};
const FieldRule kTransformRules[] = {GENERIC_FIELDS,
                                     {"number", FieldKind::Num, 1},
                                     {"id", FieldKind::Num, 1},
                                     {"reserved2", FieldKind::Reserved, 2},
                                     {"attributes", FieldKind::Rest, 0}};
const FieldRule kIdRules[] = {GENERIC_FIELDS,
                              {"type", FieldKind::Num, 1},
                              {"protocol", FieldKind::Num, 1},
                              {"port", FieldKind::Num, 2},
                              {"data", FieldKind::Rest, 0}};
const FieldRule kCertRules[] = {GENERIC_FIELDS,
                                {"encoding", FieldKind::Num, 1},
                                {"data", FieldKind::Rest, 0}};
const FieldRule kNotifyRules[] = {GENERIC_FIELDS,
                                  {"doi", FieldKind::Num, 4},
                                  {"protocol", FieldKind::Num, 1},
                                  {"spi_size", FieldKind::SpiSize, 1},
                                  {"type", FieldKind::Num, 2},
                                  {"spi", FieldKind::Spi, 0},
                                  {"data", FieldKind::Rest, 0}};
// The SPI size is a plain number here because spis holds count entries of that size: two 4-byte
// SPIs make 8 bytes. layout_read does not compare that product with the data, so the caller must.
const FieldRule kDeleteRules[] = {GENERIC_FIELDS,
                                  {"doi", FieldKind::Num, 4},
                                  {"protocol", FieldKind::Num, 1},
                                  {"spi_size", FieldKind::Num, 1},
                                  {"count", FieldKind::Num, 2},
                                  {"spis", FieldKind::Rest, 0}};
const FieldRule kAttributeRules[] = {GENERIC_FIELDS,
                                     {"type", FieldKind::Num, 1},
                                     {"reserved2", FieldKind::Reserved, 1},
                                     {"identifier", FieldKind::Bytes, 2},
                                     {"attributes", FieldKind::Rest, 0}};
// There is no generic header here, so this is read from a payload's data. The reserved fields are
// plain numbers, so values other than zero are accepted.
const FieldRule kVendorFieldRules[] = {
    {"vendor", FieldKind::Bytes, 20}, {"product", FieldKind::Num, 4},
    {"version", FieldKind::Num, 4},   {"reserved1", FieldKind::Num, 4},
    {"reserved2", FieldKind::Num, 4}, {"features", FieldKind::Bytes, 4},
};

#undef GENERIC_FIELDS

// The count comes from the array type, so it cannot drift from the table. The Layout keeps a
// pointer to the rules, which must live as long as it does.
template <size_t N>
constexpr Layout make(const char* name, const FieldRule (&rules)[N]) {
    // A table longer than kMaxFields stops the build instead of exceeding the slot limit at run
    // time.
    static_assert(N <= kMaxFields);
    return Layout{name, rules, static_cast<uint8_t>(N)};
}

}  // namespace

const Layout kHeader = make("header", kHeaderRules);
const Layout kGeneric = make("generic", kGenericRules);
const Layout kSa = make("SA", kSaRules);
const Layout kProposal = make("Proposal", kProposalRules);
const Layout kTransform = make("Transform", kTransformRules);
const Layout kId = make("Identification", kIdRules);
const Layout kCert = make("Certificate", kCertRules);
const Layout kNotify = make("Notification", kNotifyRules);
const Layout kDelete = make("Delete", kDeleteRules);
const Layout kAttribute = make("Attribute", kAttributeRules);
const Layout kVendorFields = make("Vendor ID fields", kVendorFieldRules);

}  // namespace isakmp_layout
