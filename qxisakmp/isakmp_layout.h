// ISAKMP wire layouts declared once as tables of field rules, walked by one
// bounds-checked reader and one writer. The named payload readers and
// writers add their own checks on the fields this gives them.
#pragma once

#include <cstddef>
#include <cstdint>

enum class FieldKind : uint8_t {
    Num,       // big-endian number of width 1, 2 or 4
    Bytes,     // fixed width, copied as they stand
    Reserved,  // written 0; a non-zero value read is reported
    Length,    // the payload's own length (2 or 4 bytes), including the header
    SpiSize,   // 1 byte giving the width of the following Spi field
    Spi,       // sized by the SpiSize before it
    Rest,      // everything up to the payload's length
};

struct FieldRule {
    const char* name;
    FieldKind kind;
    uint8_t width;
};

struct Layout {
    const char* name;
    const FieldRule* rules;
    uint8_t count;
};

inline constexpr int kMaxFields = 12;

// One value per rule, in rule order: numbers in num, fixed bytes, SPIs and
// the rest as pointer and length.
struct Fields {
    uint32_t num[kMaxFields] = {};
    const uint8_t* ptr[kMaxFields] = {};
    uint32_t len[kMaxFields] = {};
};

enum class LayoutError : uint8_t {
    None,
    Truncated,     // fewer bytes than the fixed part before a length is known
    Reserved,      // a reserved field is not zero (the first such field)
    LengthShort,   // the length field is below the fixed part, or under 4
    LengthPast,    // the length field runs past the bytes available
    SpiPast,       // the SPI reaches past the length
};

struct LayoutResult {
    LayoutError error = LayoutError::None;
    int field = -1;     // the rule that failed
    uint32_t length = 0;  // the payload length read (or the fixed part's size)
};

// Reads the fields in rule order from the avail bytes at p; the first
// failure stops the walk, so checks happen in wire order.
LayoutResult layout_read(const Layout& layout, const uint8_t* p, size_t avail, Fields& out);

// Writes the fields into buf, Length last (the total written); returns the
// bytes written. Spi and Rest take their bytes from ptr/len (null ptr: zeros).
uint32_t layout_write(const Layout& layout, uint8_t* buf, const Fields& in);

// Fixed part: every field but Spi and Rest.
uint32_t layout_fixed_size(const Layout& layout);

uint16_t get_be16(const uint8_t* p);
uint32_t get_be32(const uint8_t* p);
void put_be16(uint8_t* p, uint16_t v);
void put_be32(uint8_t* p, uint32_t v);

// The layouts, and the index of each named field within its layout.
namespace isakmp_layout {
enum GenericField { G_NEXT = 0, G_RESERVED = 1, G_LENGTH = 2, G_BODY = 3 };
enum HeaderField { H_ICOOKIE, H_RCOOKIE, H_NEXT, H_VERSION, H_EXCH, H_FLAGS, H_MSGID, H_LENGTH };
enum SaField { SA_DOI = 3, SA_SITUATION, SA_PROPOSALS };
enum PropField { P_NUM = 3, P_PROTO, P_SPISIZE, P_NTRANS, P_SPI, P_TRANSFORMS };
enum TransField { T_NUM = 3, T_ID, T_RESERVED2, T_ATTRS };
enum IdField { ID_TYPE = 3, ID_PROTO, ID_PORT, ID_DATA };
enum CertField { C_ENCODING = 3, C_DATA };
enum NotifyField { N_DOI = 3, N_PROTO, N_SPISIZE, N_TYPE, N_SPI, N_DATA };
enum DeleteField { D_DOI = 3, D_PROTO, D_SPISIZE, D_COUNT, D_SPIS };
enum AttrPayloadField { A_TYPE = 3, A_RESERVED2, A_IDENT, A_ATTRS };
enum VendorField { V_ID, V_PRODUCT, V_VERSION, V_RES1, V_RES2, V_FEATURES };

extern const Layout kHeader;
extern const Layout kGeneric;  // Key, Hash, Signature, Nonce, Vendor ID
extern const Layout kSa;
extern const Layout kProposal;
extern const Layout kTransform;
extern const Layout kId;
extern const Layout kCert;  // Certificate and Certificate Request
extern const Layout kNotify;
extern const Layout kDelete;
extern const Layout kAttribute;
extern const Layout kVendorFields;  // our Vendor ID, behind the generic header
}  // namespace isakmp_layout
