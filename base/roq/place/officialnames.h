// The official names of the host names a request's selects compare with
// "hname", for both select evaluators: one name-service look-up per name and
// request, since a select judges every host.  The texts asked about are the
// select's own constants, asked again for every host, so a small table by
// their address answers first, checked against the text so that a reused
// address is never believed.
//
// A name that is one of the cluster's own hosts' is that host's name, with
// no look-up.  Any other the name cache cannot answer without the name
// service is asked off the loop (lookUpNameOffLoop: in the share of the
// names requests carry, in the block of the request's sender) and stands
// for itself meanwhile: the request's answer then says nothing, and its
// sender is to ask again (officialNamesRequest::asked).
//
// Main thread only.
#pragma once

#include <sys/socket.h>

#include <string>
#include <unordered_map>

// The request whose selects name the names, as its handler passes it to
// the evaluators (in the host views, hostEvalInfo::names): its sender (null:
// none known, its names asked in a block of their own), and whether one of
// its names has been asked of the name service since it began.
struct officialNamesRequest {
    const struct sockaddr* sender = nullptr;
    bool asked = false;
};

class officialNameCache {
  public:
    // The official name of name, or name itself when the look-up fails or
    // its question is out; a question out sets request's asked (null: the
    // name is asked in a block of its own, and nobody is told).  *failedNow
    // is set when this call looked the name up and failed.  With timing,
    // the look-up is timed under that label.
    const char* get(const char* name, officialNamesRequest* request, bool* failedNow = nullptr,
                    const char* timing = nullptr);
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
