#include "lib/qxset/qxsetbin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "lib/qxset/qxbitio.h"
#include "lib/qxset/qxscope.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxhash.h"
#include "lib/qxu/qxprint.h"

namespace {

constexpr uint8_t kOpenByte = 0x01;
constexpr uint8_t kCloseByte = 0x02;
constexpr uint8_t kEscapeByte = 0x03;

// ---- Encoding -----------------------------------------------------------

struct Leaf {
    QxAtom atom;
    int32_t count = 0;
    int encoded_length = 0;
    bool escaped = false;
    // The code, first bit in bit 0 of the first word.
    std::vector<uint32_t> code;
    int code_length = 0;
};

struct Node {
    int64_t weight;
    Node* left;
    Node* right;
    Leaf* leaf;
};

int encoded_length_of(const char* text, bool* escaped) {
    if (!*text) {
        *escaped = true;
        return 2;
    }
    int n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p >= kOpenByte && *p <= kEscapeByte) {
            ++n;
            *escaped = true;
        }
        ++n;
    }
    return n;
}

class Encoder {
public:
    explicit Encoder(const QxSet* database)
        : scope_(const_cast<QxSet*>(database), QxScope::Keying::by_name), open_(std::string(1, char(kOpenByte)).c_str()),
          close_(std::string(1, char(kCloseByte)).c_str()), sequence_(100) {
        table_ = hash_create(5000, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    ~Encoder() { hash_destroy(table_); }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    uint8_t* run(const QxSet* set, size_t* length, int verbose);

private:
    bool token(const QxAtom& atom);
    bool name_token(const QxAtom& atom);
    bool emit(const QxSet* set);
    void assign_codes(Node* node, std::vector<uint32_t>& bits, int depth);
    void write_tree(const Node* node, uint8_t*& out) const;

    QxScope scope_;
    QxAtom open_;
    QxAtom close_;
    qx_hash* table_;
    std::vector<std::unique_ptr<Leaf>> leaves_;
    QxPtrArray sequence_;
    int tokens_ = 0;
};

bool Encoder::token(const QxAtom& atom) {
    if (!table_) return false;
    auto* leaf = static_cast<Leaf*>(hash_lookup(table_, atom.rep()));
    if (!leaf) {
        auto fresh = std::make_unique<Leaf>();
        fresh->atom = atom;
        fresh->encoded_length = encoded_length_of(atom.text(), &fresh->escaped);
        leaf = fresh.get();
        if (!hash_put(table_, const_cast<QxAtomRep*>(atom.rep()), leaf)) return false;
        leaves_.push_back(std::move(fresh));
    }
    if (tokens_ == INT32_MAX) return false;
    void** slot = sequence_.slot(tokens_);
    if (!slot) return false;
    *slot = leaf;
    ++tokens_;
    ++leaf->count;
    return true;
}

// A name that is exactly a marker byte would read back as structure.
bool Encoder::name_token(const QxAtom& atom) {
    if (atom == open_ || atom == close_) {
        qx_error_log(0, 0, "EncodeQxSet: the name 0x%02x is a structure marker and cannot be encoded",
                     static_cast<unsigned char>(atom.text()[0]));
        return false;
    }
    return token(atom);
}

bool Encoder::emit(const QxSet* set) {
    const QxAtom& name = set->name();
    const bool named = name.text()[0] != '\0';
    // Send by name only when the receiver, resolving by name, finds this very
    // set: a newer definition of the same name would hide it there.
    if (named && scope_.lookup(QxScope::key(name)) == set) return name_token(name);
    if (!token(open_) || !name_token(name.is_null() ? QxAtom::empty_atom() : name)) return false;
    if (!scope_.push(const_cast<QxSet*>(set))) {
        qx_error_log(0, 0, "EncodeQxSet: sets nested deeper than %d", QxScope::kLevels - 1);
        return false;
    }
    if (const QxSetMembers* members = set->members())
        for (auto* n = members->head(); n; n = n->next.get()) {
            const QxSetEntry& e = n->item;
            if (!e.value || e.name.text()[0] == '_') continue;
            if (!name_token(e.name) || !emit(e.value)) return false;
        }
    scope_.pop();
    if (!token(close_)) return false;
    if (named && !scope_.define(QxScope::key(name), const_cast<QxSet*>(set))) {
        qx_error_log(0, 0, "ERROR: Cannot define <%s::%s>", scope_.top()->name().text(), name.text());
        return false;
    }
    return true;
}

void Encoder::assign_codes(Node* node, std::vector<uint32_t>& bits, int depth) {
    if (node->leaf) {
        node->leaf->code_length = depth;
        node->leaf->code.assign(bits.begin(), bits.begin() + (depth + 31) / 32);
        return;
    }
    const size_t word = static_cast<size_t>(depth) / 32;
    if (bits.size() <= word) bits.push_back(0);
    const uint32_t mask = 1u << (depth % 32);
    bits[word] &= ~mask;
    assign_codes(node->left, bits, depth + 1);
    bits[word] |= mask;
    assign_codes(node->right, bits, depth + 1);
    bits[word] &= ~mask;
}

void Encoder::write_tree(const Node* node, uint8_t*& out) const {
    if (node->leaf) {
        const auto* p = reinterpret_cast<const unsigned char*>(node->leaf->atom.text());
        if (!*p) {
            *out++ = kEscapeByte;
            *out++ = 0x0a;
            return;
        }
        for (; *p; ++p) {
            if (*p >= kOpenByte && *p <= kEscapeByte) {
                *out++ = kEscapeByte;
                *out++ = static_cast<uint8_t>(*p + 10);
            } else {
                *out++ = *p;
            }
        }
        return;
    }
    *out++ = kCloseByte;
    write_tree(node->left, out);
    *out++ = kOpenByte;
    write_tree(node->right, out);
}

uint8_t* Encoder::run(const QxSet* set, size_t* length, int verbose) {
    if (!table_ || !scope_.ok() || !emit(set)) return nullptr;
    const int distinct = static_cast<int>(leaves_.size());

    // Huffman tree over the leaves, entered in the token table's order.
    std::vector<Node> nodes;
    nodes.reserve(2 * static_cast<size_t>(distinct));
    QxMinHeap heap(distinct);
    qx_hash_iter* it = hash_iter_new(table_);
    if (!it) return nullptr;
    while (void* v = hash_iter_next_value(it)) {
        auto* leaf = static_cast<Leaf*>(v);
        nodes.push_back({leaf->count, nullptr, nullptr, leaf});
        heap.insert(leaf->count, &nodes.back());
    }
    hash_iter_free(it);
    int64_t code_bits = 0;
    while (heap.size() > 1) {
        int32_t k1 = 0, k2 = 0;
        void* a = nullptr;
        void* b = nullptr;
        heap.remove_min(&k1, &a);
        heap.remove_min(&k2, &b);
        const int64_t w = static_cast<int64_t>(k1) + k2;
        if (w > INT32_MAX) return nullptr;
        nodes.push_back({w, static_cast<Node*>(a), static_cast<Node*>(b), nullptr});
        code_bits += w;
        heap.insert(static_cast<int32_t>(w), &nodes.back());
    }
    void* root_v = nullptr;
    if (heap.remove_min(nullptr, &root_v) != 1) return nullptr;
    Node* root = static_cast<Node*>(root_v);
    std::vector<uint32_t> bits;
    assign_codes(root, bits, 0);

    size_t tree_length = 2 * static_cast<size_t>(distinct) - 1;
    for (const auto& leaf : leaves_) tree_length += static_cast<size_t>(leaf->encoded_length);
    const uint64_t data_length = (static_cast<uint64_t>(code_bits) + 15) / 8;
    if (data_length > UINT32_MAX) return nullptr;
    const size_t total = tree_length + 4 + static_cast<size_t>(data_length);
    auto* buffer = static_cast<uint8_t*>(std::malloc(total));
    if (!buffer) return nullptr;

    uint8_t* out = buffer;
    write_tree(root, out);
    *out++ = kOpenByte;
    if (static_cast<size_t>(out - buffer) != tree_length) {
        qx_error_log(0, 0, "Bug !!: treelen checksum error \n");
        std::free(buffer);
        return nullptr;
    }
    for (int i = 0; i < 4; ++i) *out++ = static_cast<uint8_t>(data_length >> (8 * i));
    QxBitWriter writer(out, static_cast<size_t>(data_length));
    for (int i = 0; i < tokens_; ++i) {
        const Leaf* leaf = static_cast<const Leaf*>(*sequence_.slot(i));
        int left = leaf->code_length;
        for (size_t w = 0; left > 0; ++w, left -= 32) writer.write(leaf->code[w], left >= 32 ? 32 : left);
    }
    writer.write(0, 8);
    writer.flush();
    if (writer.overflowed() || writer.bytes_written() > data_length) {
        qx_error_log(0, 0, "Bug !!: datalen checksum error \n");
        std::free(buffer);
        return nullptr;
    }
    if (verbose) {
        std::printf("total tokens are : %d\n", tokens_);
        std::printf("total unique tokens are : %d\n", distinct);
        std::printf("encoded tree len is %d encode data len is %d\n", static_cast<int>(tree_length),
                    static_cast<int>(data_length));
    }
    if (length) *length = total;
    return buffer;
}

// ---- Decoding -----------------------------------------------------------

enum TokenKind : uint8_t { kName, kOpen, kClose };

// One decoding table entry: a leaf reached after len bits, or (len one above
// the table's width) the offset of the next table.
struct Entry {
    uint8_t len;
    bool deeper;
    int32_t target;
};

class Decoder {
public:
    Decoder(const uint8_t* data, size_t length, QxSet* database)
        : data_(data), length_(length), scope_(database, QxScope::Keying::by_name), database_(database) {}

    QxSet* run();

private:
    struct TreeNode {
        int left = -1;
        int right = -1;
        int leaf = -1;
    };

    bool read_tree(size_t* tree_length);
    bool read_leaf(const uint8_t*& p, const uint8_t* end, int node);
    bool build_tables();
    int next_token(QxBitReader& reader) const;
    QxSet* decode(QxBitReader& reader);

    const uint8_t* data_;
    size_t length_;
    QxScope scope_;
    QxSet* database_;
    std::vector<TreeNode> nodes_;
    std::vector<QxAtom> leaves_;
    std::vector<TokenKind> kinds_;
    std::vector<Entry> tables_;
};

bool Decoder::read_leaf(const uint8_t*& p, const uint8_t* end, int node) {
    const uint8_t* start = p;
    while (p < end && *p != kOpenByte && *p != kCloseByte) ++p;
    if (p == end) {
        if (qx_verbose) qx_debug_log(0, 0, "HuffmanDecoding::create_tree :Unterminated name on input stream");
        return false;
    }
    std::string text;
    const size_t raw = static_cast<size_t>(p - start);
    bool legal = raw > 0;
    if (raw == 2 && start[0] == kEscapeByte && start[1] == 0x0a) {
        // the empty name
    } else {
        text.reserve(raw);
        for (const uint8_t* q = start; legal && q < p; ++q) {
            if (*q != kEscapeByte) {
                text.push_back(static_cast<char>(*q));
                continue;
            }
            // Only the three escaped bytes may follow; anything else is damage.
            if (q + 1 >= p || q[1] < 0x0b || q[1] > 0x0d) {
                legal = false;
                break;
            }
            text.push_back(static_cast<char>(*++q - 10));
        }
    }
    if (!legal) {
        qx_error_log(0, 0, "HuffmanLeaf: illegal string");
        return false;
    }
    nodes_[static_cast<size_t>(node)].leaf = static_cast<int>(leaves_.size());
    leaves_.emplace_back(text.c_str());
    TokenKind kind = kName;
    if (text.size() == 1 && text[0] == char(kOpenByte)) kind = kOpen;
    if (text.size() == 1 && text[0] == char(kCloseByte)) kind = kClose;
    kinds_.push_back(kind);
    return true;
}

// Preorder: 0x02, left, 0x01, right for an inner node; a leaf runs up to the
// next 0x01 or 0x02. Read with an explicit stack: the tree's depth is the
// sender's to choose.
bool Decoder::read_tree(size_t* tree_length) {
    const uint8_t* p = data_;
    const uint8_t* end = data_ + length_ - 4;
    struct Frame {
        int node;
        int phase;  // 0 not read, 1 left read, 2 right read
    };
    std::vector<Frame> stack;
    nodes_.emplace_back();
    stack.push_back({0, 0});
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.phase == 2) {
            stack.pop_back();
            continue;
        }
        if (p >= end) {
            if (qx_verbose) qx_debug_log(0, 0, "HuffmanDecoding::create_tree :end of input stream reached");
            return false;
        }
        if (f.phase == 1) {
            if (*p++ != kOpenByte) return false;
            f.phase = 2;
            const int right = nodes_[static_cast<size_t>(f.node)].right;
            stack.push_back({right, 0});
            continue;
        }
        if (*p == kCloseByte) {
            ++p;
            const int node = f.node;
            f.phase = 1;
            const int left = static_cast<int>(nodes_.size());
            nodes_.emplace_back();
            nodes_.emplace_back();
            nodes_[static_cast<size_t>(node)].left = left;
            nodes_[static_cast<size_t>(node)].right = left + 1;
            stack.push_back({left, 0});
            continue;
        }
        const int node = f.node;
        stack.pop_back();
        if (!read_leaf(p, end, node)) return false;
    }
    if (p >= end) {
        if (qx_verbose) qx_debug_log(0, 0, "HuffmanDecoding::create_tree :end of input stream reached");
        return false;
    }
    if (*p++ != kOpenByte) return false;
    *tree_length = static_cast<size_t>(p - data_);
    return true;
}

// A first table of 256 entries for the next 8 bits, then tables of 16 for 4
// bits each; an entry names the leaf and its code's length within the table,
// or points one table deeper.
bool Decoder::build_tables() {
    if (nodes_[0].leaf >= 0) return true;  // one leaf: codes of no bits
    std::vector<int> table_of(nodes_.size(), -1);
    struct Pending {
        int node;
        int offset;
        int width;
    };
    std::vector<Pending> work;
    tables_.resize(256);
    work.push_back({0, 0, 8});
    table_of[0] = 0;
    while (!work.empty()) {
        const Pending job = work.back();
        work.pop_back();
        for (int index = 0; index < (1 << job.width); ++index) {
            int cur = job.node;
            Entry e{static_cast<uint8_t>(job.width + 1), true, 0};
            for (int step = 0; step < job.width; ++step) {
                const TreeNode& n = nodes_[static_cast<size_t>(cur)];
                cur = (index >> step) & 1 ? n.right : n.left;
                if (nodes_[static_cast<size_t>(cur)].leaf >= 0) {
                    e = {static_cast<uint8_t>(step + 1), false, nodes_[static_cast<size_t>(cur)].leaf};
                    break;
                }
            }
            if (e.deeper) {
                int& sub = table_of[static_cast<size_t>(cur)];
                if (sub < 0) {
                    sub = static_cast<int>(tables_.size());
                    tables_.resize(tables_.size() + 16);
                    work.push_back({cur, sub, 4});
                }
                e.target = sub;
            }
            tables_[static_cast<size_t>(job.offset + index)] = e;
        }
    }
    return true;
}

// The next token's leaf, or -1 at the end of the data.
inline int Decoder::next_token(QxBitReader& reader) const {
    if (tables_.empty()) return 0;
    int v = reader.read(8);
    if (v < 0) return -1;
    Entry e = tables_[static_cast<size_t>(v)];
    if (!e.deeper) {
        reader.push_back(8 - e.len);
        return e.target;
    }
    for (;;) {
        v = reader.read(4);
        if (v < 0) return -1;
        e = tables_[static_cast<size_t>(e.target + v)];
        if (!e.deeper) {
            reader.push_back(4 - e.len);
            return e.target;
        }
    }
}

QxSet* Decoder::decode(QxBitReader& reader) {
    if (tables_.empty()) {
        // A tree of one leaf reads that leaf without consuming a bit: only a
        // top set sent by name fits it.
        if (kinds_[0] != kName) {
            qx_error_log(0, 0, "Illegal token in stream\n");
            return nullptr;
        }
        QxSet* found = scope_.lookup(QxScope::key(leaves_[0]));
        if (!found) {
            qx_error_log(0, 0, "DecodeQxSet:scope error <%s::%s> unfound", scope_.top()->name().text(),
                         leaves_[0].text());
            return nullptr;
        }
        return QxSet_copy(found, 0);  // the caller owns the result, the database its object
    }

    std::vector<QxSet*> stack;  // the open sets, outermost first
    QxSet* root = nullptr;
    const QxAtom* member = &leaves_[0];  // the name of the member whose value comes next
    bool want_value = true;
    auto fail = [&](QxSet* orphan) -> QxSet* {
        QxSet_unref(orphan);
        QxSet_unref(root);
        return nullptr;
    };
    for (;;) {
        const int t = next_token(reader);
        if (t < 0) {
            qx_error_log(0, 0, "DecodeQxSet: premature end");
            return fail(nullptr);
        }
        const TokenKind kind = kinds_[static_cast<size_t>(t)];
        if (!want_value) {
            if (kind == kOpen) {
                qx_error_log(0, 0, "Illegal token in stream\n");
                return fail(nullptr);
            }
            if (kind == kName) {
                member = &leaves_[static_cast<size_t>(t)];
                want_value = true;
                continue;
            }
            QxSet* done = stack.back();
            stack.pop_back();
            scope_.pop();
            if (done->name().text()[0] && !scope_.define(QxScope::key(done->name()), done)) {
                qx_error_log(0, 0, "ERROR: Cannot define <%s::%s>", scope_.top()->name().text(), done->name().text());
                return fail(nullptr);
            }
            if (stack.empty()) return root;
            continue;
        }
        QxSet* value = nullptr;
        bool fresh = false;
        if (kind == kOpen) {
            const int n = next_token(reader);
            if (n < 0) {
                qx_error_log(0, 0, "DecodeQxSet: premature end");
                return fail(nullptr);
            }
            if (kinds_[static_cast<size_t>(n)] != kName) {
                qx_error_log(0, 0, "Illegal token in stream\n");
                return fail(nullptr);
            }
            if (scope_.depth() + 1 >= QxScope::kLevels) {
                qx_error_log(0, 0, "DecodeQxSet: sets nested deeper than %d", QxScope::kLevels - 1);
                return fail(nullptr);
            }
            value = std::make_unique<QxSet>(leaves_[static_cast<size_t>(n)]).release();
            fresh = true;
        } else if (kind == kClose) {
            qx_error_log(0, 0, "Illegal token in stream\n");
            return fail(nullptr);
        } else {
            value = scope_.lookup(QxScope::key(leaves_[static_cast<size_t>(t)]));
            if (!value) {
                qx_error_log(0, 0, "DecodeQxSet:scope error <%s::%s> unfound", scope_.top()->name().text(),
                             leaves_[static_cast<size_t>(t)].text());
                return fail(nullptr);
            }
        }
        if (stack.empty()) {
            // Only a fresh set gets here: a top set by name has a tree of one
            // leaf, and any other reference at the top is no set of ours.
            if (!fresh) {
                qx_error_log(0, 0, "Illegal token in stream\n");
                return fail(nullptr);
            }
            root = value;
        } else if (stack.back()->add_member(*member, value) != 0) {
            qx_error_log(0, 0, "ERROR: Cannot add  <%s> to <%s>", member->text(), stack.back()->name().text());
            return fail(fresh ? value : nullptr);
        }
        if (fresh) {
            scope_.push(value);  // room checked above
            stack.push_back(value);
            want_value = false;
        } else {
            want_value = false;  // back among the parent's members
        }
    }
}

QxSet* Decoder::run() {
    if (!scope_.ok()) return nullptr;
    if (length_ <= 3) {
        qx_error_log(0, 0, "DecodeQxSet : buffer too short (%d)", static_cast<int>(length_));
        return nullptr;
    }
    size_t tree_length = 0;
    if (!read_tree(&tree_length) || !build_tables()) {
        qx_error_log(0, 0, "DecodeQxSet: Dictionary error");
        return nullptr;
    }
    const uint8_t* d = data_ + tree_length;
    const uint64_t data_length = static_cast<uint64_t>(d[0]) | static_cast<uint64_t>(d[1]) << 8 |
                                 static_cast<uint64_t>(d[2]) << 16 | static_cast<uint64_t>(d[3]) << 24;
    if (length_ < tree_length + 4 + data_length) {
        qx_error_log(0, 0, "DecodeQxSet : buffer length checksum failed");
        return nullptr;
    }
    QxBitReader reader(d + 4, static_cast<size_t>(data_length));
    return decode(reader);
}

}  // namespace

uint8_t* EncodeQxSet(const QxSet* set, size_t* length, int verbose, const QxSet* database) {
    if (!set) return nullptr;
    try {
        Encoder encoder(database);
        return encoder.run(set, length, verbose);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

QxSet* DecodeQxSet(const void* buffer, size_t length, QxSet* database) {
    if (!buffer || length == 0) return nullptr;
    try {
        Decoder decoder(static_cast<const uint8_t*>(buffer), length, database);
        return decoder.run();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
