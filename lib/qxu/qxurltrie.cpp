#include "lib/qxu/qxurltrie.h"

#include <cstring>
#include <string>

#include "lib/qxu/qxurl.h"

UrlTrie::~UrlTrie() {
    if (values_) QxSet_unref(values_);
    if (made_) QxSet_unref(made_);
}

UrlTrie* UrlTrie::insert(const char* text) {
    if (!text) return nullptr;
    int n = url_chunk_count(text);
    UrlTrie* node = this;
    for (int i = 0; i < n; ++i) {
        std::unique_ptr<UrlTrie>& next = node->children_[url_chunk(text, i, i + 1 < n)];
        if (!next) next = std::make_unique<UrlTrie>();
        node = next.get();
    }
    return node;
}

UrlTrie* UrlTrie::child(int chunk) const {
    return chunk >= 0 && chunk < kChildren ? children_[chunk].get() : nullptr;
}

void UrlTrie::set_values(QxSet* set) {
    if (set) QxSet_ref(set);
    if (values_) QxSet_unref(values_);
    values_ = set;
}

QxSet* UrlTrie::restart(QxSet* result) {
    if (result) iter_.reset(result, QxAtom::empty_atom());
    return result;
}

QxSet* UrlTrie::lookup(const char* text, int chunks_left, int chunk_index) {
    if (!text || chunk_index < 0) return nullptr;
    if (chunks_left <= 0) return restart(values_);
    size_t at = static_cast<size_t>(chunk_index) * 5 / 8;
    if (at >= std::strlen(text)) return nullptr;
    bool at_slash = text[at] == '/';
    UrlTrie* next = children_[url_chunk(text, chunk_index, chunks_left > 1)].get();
    if (!next) return values_ && at_slash ? restart(values_) : nullptr;
    QxSet* deeper = next->lookup(text, chunks_left - 1, chunk_index + 1);
    if (!values_ || !at_slash) return restart(deeper);

    // A new set, so that the stored sets never change by a lookup: the
    // deeper entries first, then this node's.
    std::string leading(text, at + 1);
    auto made = std::make_unique<QxSet>(QxAtom(leading.c_str()));
    for (const QxSet* from : {static_cast<const QxSet*>(deeper), static_cast<const QxSet*>(values_)}) {
        if (!from) continue;
        QxSetIter it(from, QxAtom::empty_atom());
        while (QxSet* member = it.next()) made->add_member(QxAtom::empty_atom(), member);
    }
    QxSet* result = made.release();  // its count owns it from here
    QxSet_ref(result);
    if (made_) QxSet_unref(made_);
    made_ = result;
    return restart(made_);
}
