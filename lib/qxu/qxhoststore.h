// A host entry that owns what its pointers point into. Entries are IPv4
// only: every address is four bytes.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

struct QxHostStore {
    hostent he{};  // first, so a QxHostStore* is also its hostent*
    std::string name;
    std::vector<std::string> aliases;
    std::vector<uint32_t> addrs;  // network order

    // Points the hostent at the current name, aliases and addresses.
    hostent* publish() {
        alias_ptrs_.clear();
        for (auto& a : aliases) alias_ptrs_.push_back(a.data());
        alias_ptrs_.push_back(nullptr);
        addr_ptrs_.clear();
        for (auto& a : addrs) addr_ptrs_.push_back(reinterpret_cast<char*>(&a));
        addr_ptrs_.push_back(nullptr);
        he.h_name = name.data();
        he.h_aliases = alias_ptrs_.data();
        he.h_addrtype = AF_INET;
        he.h_length = 4;
        he.h_addr_list = addr_ptrs_.data();
        return &he;
    }

private:
    std::vector<char*> alias_ptrs_;
    std::vector<char*> addr_ptrs_;
};
