// Growable bit sets, and the word-array growth the host and cluster bitmaps
// share with them.  Bit n lives in word n / 32 at position n mod 32.  No
// locks: the owner of a set serialises its use.
#pragma once

#include <cstdint>

struct bitSet {
    uint32_t* words;
    int nWords;
};

// Room for bits rounded up to whole words (below 1: 64 words), all clear;
// null with nqerrno 23 without memory.
bitSet* bitSetCreate_(int bits);
void bitSetFree_(bitSet* set);
// Nonzero when the bit is set; 0 when clear, outside the set or no set.
int bitSetTest_(const bitSet* set, int bit);
// Sets the bit, growing the set to the words needed plus two first.  0, or -1
// for no set, a negative bit or no memory (nqerrno 23, the set unchanged).
int bitSetSet_(bitSet* set, int bit);
void bitSetClear_(bitSet* set, int bit);
void bitSetClearAll_(bitSet* set);

// Grows a word array to want words, the new words zero; *have follows.
// False without memory (the array and *have unchanged).
bool growBitWords(uint32_t** words, int* have, int want);
