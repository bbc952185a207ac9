// The official names of the host names a request's selects compare with
// "hname", for both select evaluators: one name-service look-up per name and
// request, since a select judges every host.  The texts asked about are the
// select's own constants, asked again for every host, so a small table by
// their address answers first, checked against the text so that a reused
// address is never believed.
//
// Main thread only.
#pragma once

#include <string>
#include <unordered_map>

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
