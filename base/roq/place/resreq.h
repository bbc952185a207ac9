// The resource-requirement parser: keyword tables from the shared resource
// table, and the text of the last parse error.
#pragma once

struct sharedInfo;

// Builds the keyword tables from the shared resource table and empties the
// last-error text.  Called once the resource table stands.
void initParse(const sharedInfo* info);
