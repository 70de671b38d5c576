// The URL trie of the HTTP security server: nodes indexed by the 5-bit
// chunks of a URL's key (url_chunk), each with the set of entries stored
// under that key. The server builds it; lookups walk it.
//
// A trie is used by one thread at a time: a lookup restarts the iterators of
// the nodes it passes and replaces the sets it made there before.
#pragma once

#include <memory>

#include "lib/qxset/qxset.h"

class UrlTrie {
public:
    static constexpr int kChildren = 32;

    UrlTrie() = default;
    UrlTrie(const UrlTrie&) = delete;
    UrlTrie& operator=(const UrlTrie&) = delete;
    ~UrlTrie();

    // The node of text's key, made with every node on the way when missing.
    UrlTrie* insert(const char* text);
    UrlTrie* child(int chunk) const;

    // The entries stored under this node's key (a reference is held); null
    // for none.
    QxSet* values() const { return values_; }
    void set_values(QxSet* set);

    // Called on the root with url_chunk_count(text) and 0: the entries of the
    // deepest node that text reaches, followed by those of every node on the
    // way that stands at a "/" of the text, the deeper ones first; null when
    // none. A set made by the lookup belongs to the trie and stays valid
    // until the next lookup through that node. The node's iterator is
    // restarted over the result's unnamed members.
    QxSet* lookup(const char* text, int chunks_left, int chunk_index);
    QxSetIter& iter() { return iter_; }

    // Two words that belong to the HTTP security server.
    void* server_data[2] = {nullptr, nullptr};

private:
    QxSet* restart(QxSet* result);

    QxSet* values_ = nullptr;
    QxSet* made_ = nullptr;
    QxSetIter iter_;
    std::unique_ptr<UrlTrie> children_[kChildren];
};
