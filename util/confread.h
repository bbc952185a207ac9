// Configuration word and line readers.  A word is returned as a pointer into
// a buffer that the reader owns and reuses until its next call; readers
// that take a cursor advance the caller's pointer past what they consumed.
#pragma once

// The next blank-separated word at the cursor, or null when none is left
// (or for a null cursor or text).  A word longer than 4095 characters is
// cut after 4095; the rest stays at the cursor as the next word.
char* readNextWord_(char** cursor);
