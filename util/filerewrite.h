// Whole-file reads and crash-safe rewrites of the configuration files the
// daemon changes while it runs (the cluster file, its working copy and
// backup, the parameter file).  A rewrite writes a temporary file in the
// target's own directory, flushes it to disk and renames it over the
// target, so a failure at any moment leaves either the old text or the new
// one whole, never a shortened file.  The target keeps its name, mode and
// owner.  When the target is a symbolic link and links are followed, the
// file it points at is replaced and the link stays a link.
//
// Messages follow the editing operations' forms, under the caller's name:
// "%s: %s(%s) failed." with the failing call and the path, and
// "%s: %s() failed." with "fwrite" when the text could not be written.
//
// The daemon's loop never syncs a file: the loop makes its edits under a
// capture (fileEditCapture), which keeps the new texts, and hands them to
// one writer thread as a job.  The writer takes the jobs queued in
// batches, about every 100 ms while edits keep coming, at once when it has
// been idle, and writes each file a batch changed once, with its newest
// text (one sync of the file and of its directory).  Until then every
// read (readWholeFile, statPendingFile) sees the newest text queued.  A job
// is done only once every file it changed is on disk, and fails when one
// of them could not be written.  A rewrite reached from the loop thread itself (markLoopThread_)
// is a fault of its caller: in test builds it aborts, elsewhere it is
// logged and done.
//
// Thread-safety: readWholeFile and rewriteFileSafely on any thread; the
// queue and its results from any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

// Reads the whole file into *text.  0, or -1 after "%s: %s(%s) failed."
// with "fopen" or "fread".  noFollow refuses a symbolic link (as a failed
// open).
int readWholeFile(const char* caller, const char* path, std::string* text, int noFollow);

// Replaces the file at path with text.  followLink: a link is resolved and
// its target replaced; otherwise path itself is replaced.  A target that
// does not exist yet is created with the mode and owner of *modeFrom when
// given, else 0666 less the process's file-creation mask.  0 or -1 (the old
// file unchanged, the temporary file removed).
int rewriteFileSafely(const char* caller, const char* path, const std::string& text, int followLink,
                      const struct stat* modeFrom);
// The same, the text taken over (no copy of it kept by a capture).
int rewriteFileSafely(const char* caller, const char* path, std::string&& text, int followLink,
                      const struct stat* modeFrom);

// Adds tail at the end of the file's text, as rewriteFileSafely would with
// the text read now and tail added; an empty (or missing) file's text is
// ifEmpty first, and a last line cut short is ended first.  Under a
// capture, a text the writer holds queued is not copied: the tail is added
// where it lies at the commit, so that an edit that only adds costs what
// it adds.  0; -1 when the file could not be read ("%s: %s(%s) failed."
// with "fopen" or "fread"); -2 when it could not be written.
int appendFileSafely(const char* caller, const char* path, const std::string& tail,
                     const std::string& ifEmpty, int followLink, const struct stat* modeFrom);

// The text of the file not yet on disk (the capture's on this thread, else
// the newest queued for the writer): true with *text set, false when the
// disk has the file as it is to be.
bool pendingFileText(const char* path, std::string* text);

// The file's status, as the writer's batch running on this thread has it:
// a file the batch has written but not yet put on disk is a plain file of
// its text's size.  stat(2) or lstat(2) (noFollow) otherwise.  0 or -1.
int statPendingFile(const char* path, struct stat* st, int noFollow);

// While one stands on the loop thread (markLoopThread_), that thread's
// rewrites are taken into it (and its reads see them); commit() hands them
// to the writer as one job.  On any other thread a capture is none: its
// rewrites are written at once, as without it.  Captures nest: an inner
// one's texts go to the outer one.  Made and committed on one thread.
// Texts left uncommitted are dropped.
class fileEditCapture {
  public:
    fileEditCapture();
    ~fileEditCapture();
    fileEditCapture(const fileEditCapture&) = delete;
    fileEditCapture& operator=(const fileEditCapture&) = delete;
    // The job's ticket, or 0 when nothing was rewritten (or an outer
    // capture takes it); the capture ends.  Unwatched: nobody waits for
    // the job, whose result is not kept (0).
    uint64_t commit(bool watched = true);
    bool empty() const;

  private:
    void* files_;
    void* outer_;
    void* after_;
    void* outerAfter_;
};

// A step that needs the files rewritten before it on disk (a time stamp or
// group set on them, their size noted): run now when no capture stands on
// this thread, else once the capture's job is on disk, by the thread that
// takes its result (fileWriterTake; never when the write failed, nor for an
// unwatched job).
void afterFileWrite(std::function<void()> step);

// 1 when the job is done and its files are on disk, 0 when it failed (or
// the ticket is unknown), -1 while it waits; a final result is forgotten
// once taken.
int fileWriterTake(uint64_t ticket);
// A descriptor that is readable once a batch has ended (read it dry with
// fileWriterDrainNotice, true when a batch had ended since the last
// time).  -1 before the first job.
int fileWriterNoticeFd();
bool fileWriterDrainNotice();
// Jobs queued whose results are not yet taken.
int fileWriterOutstanding();
// Waits until every job queued so far has ended (tests, a stop, a
// re-execution; never the loop while it serves).
void fileWriterFlush();
// The thread that calls this is the loop's: a rewrite it reaches outside
// a capture is a fault (see above).  clear: no thread is.
void markLoopThread_(bool clear = false);
// Test builds: the gate aborts.  Tests of the gate itself turn that off
// and read fileWriterLoopRewrites_.
bool setLoopRewriteAborts_(bool aborts);  // the previous setting
int fileWriterLoopRewrites_();
// Tests only: the least gap between two batches' starts (ms).
void setFileWriterGapMs_(int ms);
