// The summary's lines as pages finish, for a run that does not reach its end: NAME.csv.journal
// beside NAME.csv, the header and then one line per page in the order they finish, each written
// whole with one write(2) (O_APPEND), so that a run killed at any moment leaves every line it
// finished. The summary itself is written whole, in input order, at the end; the journal is then
// removed. A later run starts a new journal: the pages it skips are listed in it again from their
// records, which stay the truth.
#ifndef VELLORIS_CLI_SUMMARY_JOURNAL_H
#define VELLORIS_CLI_SUMMARY_JOURNAL_H

#include <sys/types.h>

#include <mutex>
#include <string>

namespace vcli {

// The journal's name for a summary's.
std::string JournalName(const std::string &summaryName);

class SummaryJournal {
  public:
    // Puts a new journal holding `header` in place of whatever had the name (PutNewFile: a link
    // is replaced, not followed). Throws Failure, leaving the name as it was.
    SummaryJournal(std::string path, const std::string &header);
    ~SummaryJournal();
    SummaryJournal(const SummaryJournal &) = delete;
    SummaryJournal &operator=(const SummaryJournal &) = delete;

    // One line, from any thread. Throws Failure when it cannot be written.
    void Append(const std::string &line);

    // Once the summary is in place: the journal closed and removed, unless its name no longer
    // holds the file this journal made.
    void Remove();

  private:
    std::string path_;
    std::mutex lock_;
    int fd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace vcli

#endif
