// The official names of the host names a request's selects compare with
// "hname", for both select evaluators: one name-service look-up per name and
// request, since a select judges every host.  The texts asked about are the
// select's own constants, asked again for every host, so a small table by
// their address answers first, checked against the text so that a reused
// address is never believed.
//
// A name that is one of the cluster's own hosts' is that host's name, with
// no look-up.  Any other the name cache cannot answer without the name
// service is asked off the loop (in the share of the names requests
// carry, in the block of the request's sender) and stands for itself
// meanwhile: the request's answer then says nothing, and its sender is to
// ask again (officialNamesAsked).
//
// Main thread only.
#pragma once

#include <sys/socket.h>

#include <string>
#include <unordered_map>

// The sender of the request whose selects are evaluated now (null: none),
// and whether a name of theirs has been asked of the name service since.
void officialNamesFor(const struct sockaddr* sender);
bool officialNamesAsked();

class officialNameCache {
  public:
    // The official name of name, or name itself when the look-up fails;
    // *failedNow is set when this call looked the name up and failed.  With
    // timing, the look-up is timed under that label.
    const char* get(const char* name, bool* failedNow = nullptr, const char* timing = nullptr);
    // A new request: every name is looked up again.
    void clear();

  private:
    struct Recent {
        const char* text = nullptr;
        std::string given;
        const std::string* official = nullptr;  // an entry of names_
    };
    enum { RECENT = 64 };
    std::unordered_map<std::string, std::string> names_;
    Recent recent_[RECENT];
};
