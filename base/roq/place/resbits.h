// A host's resource bits and the evaluators' resource numbers.
//
// A host record keeps the resources it has as bits at the positions of the
// short resource list (shortInfo.resName), the layout every host record and
// wire record carries.  The select evaluators number resources by their
// position in the resource table, the order of getTclNqInfo's list.  The two
// orders differ (the table starts with the load indices and built-ins, the
// short list with the site's Boolean and String resources), so every test
// of a host's bit by an evaluator goes through this one translation, in both
// engines and for every view of a host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct tclNqInfo;

struct resBitTable {
    int numRes = 0;          // evaluator resources
    int numBits = 0;         // host bit positions the evaluators know
    std::vector<int> bitOf;  // per evaluator resource: its host bit, -1 for none
    std::vector<int> resOf;  // per host bit: its evaluator resource, -1 for none
};

// Fills info->resBitNo and info->numResBits from the short resource list, by
// name.  0, or -1 without memory (nothing changed).
int fillResBitNo(tclNqInfo* info);
// The table of an evaluator's input record.  A record without resBitNo (one
// built by hand) numbers host bits as its resources.  false without memory.
bool resBitTableFrom(const tclNqInfo* info, resBitTable* table);

// True when the host bit array holds evaluator resource i (null: never).
bool resBitHas(const resBitTable& t, const uint32_t* bits, int i);
// Words of a host's bit arrays the evaluators read.
size_t resBitWords(const resBitTable& t);
// True when any bit of a host's array is set.
bool resBitAny(const resBitTable& t, const uint32_t* bits);
// True when a host bit set in excl stands for no resource marked in
// referenced (evaluator numbering, refWords words): an exclusive resource
// the select never read.
bool resBitUnreferenced(const resBitTable& t, const uint32_t* excl, const uint32_t* referenced,
                        size_t refWords);
