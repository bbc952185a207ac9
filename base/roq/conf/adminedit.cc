// The administrator-update edit: new names join the administrators line of
// the cluster file's ClusterAdmins section, written straight to the cluster
// file (no working copy), as an administrator change takes effect alone.
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/roq/conf/clstedit.h"
#include "base/roq/conf/clstframe.h"
#include "util/logger.h"

using namespace clstedit;

namespace {

std::vector<std::string> blankWords(const std::string& text) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isBlankChar(static_cast<unsigned char>(text[i])))
            i++;
        size_t start = i;
        while (i < text.size() && !isBlankChar(static_cast<unsigned char>(text[i])))
            i++;
        if (i > start)
            words.push_back(text.substr(start, i - start));
    }
    return words;
}

}  // namespace

int addAdminToClstFile(const char* clusterName, const char* newAdmins) {
    static const char* const kFn = "addAdminToClstFile";
    if (traceOn())
        nq_logmsg(LOG_DEBUG1, "%s: clusterName - '%s' newAdmins - '%s'", kFn,
                  clusterName ? clusterName : "NULL", newAdmins ? newAdmins : "NULL");
    if (clusterName == nullptr || *clusterName == '\0' || newAdmins == nullptr) {
        if (traceOn())
            nq_logmsg(LOG_DEBUG, "%s: Invalid parameters. clusterName = %p newAdmins - %p", kFn,
                      static_cast<const void*>(clusterName), static_cast<const void*>(newAdmins));
        return 0;
    }
    std::vector<std::string> names = blankWords(newAdmins);
    bool namesOk = isSafeClusterName(clusterName) && !hasBadChar(newAdmins);
    for (const std::string& n : names)
        if (!isPlainWord(n.c_str()) || n.find('=') != std::string::npos)
            namesOk = false;
    if (!namesOk) {
        nq_logmsg(LOG_ERR, "%s: Invalid cluster or administrator name; refused.", kFn);
        return 0;
    }
    std::string path, text;
    if (readTarget(kFn, clusterName, TARGET_CLUSTER, &path, &text) != 0)
        return 0;

    std::string result;
    bool inAdmins = false, edited = false;
    for (const std::string& line : splitLines(text)) {
        if (!inAdmins) {
            if (isBeginOf(line, "clusteradmins"))
                inAdmins = true;
            result += line;
            continue;
        }
        if (isEndLine(line)) {
            inAdmins = false;
            result += line;
            continue;
        }
        std::string first = firstWord(line, nullptr);
        if (strncasecmp(first.c_str(), "Administrators", 14) != 0) {
            result += line;
            continue;
        }
        std::string body = withoutLineEnd(line);
        size_t hash = body.find('#');
        std::string main = body.substr(0, hash == std::string::npos ? body.size() : hash);
        std::string comment = hash == std::string::npos ? "" : body.substr(hash);
        size_t eq = main.find('=');
        if (eq == std::string::npos) {
            // The keyword-and-value-line form: left alone, the edit fails.
            nq_logmsg(LOG_ERR,
                      "%s: %s: administrators not given as ADMINISTRATORS = names; "
                      "not changed.",
                      kFn, path.c_str());
            return 0;
        }
        size_t stop = main.find('=', eq + 1);
        std::vector<std::string> existing = blankWords(
            main.substr(eq + 1, stop == std::string::npos ? std::string::npos : stop - eq - 1));
        while (!main.empty() && isBlankChar(static_cast<unsigned char>(main.back())))
            main.pop_back();
        for (const std::string& n : names) {
            bool known = false;
            for (const std::string& e : existing)
                if (e == n)
                    known = true;
            if (!known)
                main += " " + n;
        }
        if (!comment.empty())
            main += " " + comment;
        result += main + (lineEnd(line).empty() ? "\n" : lineEnd(line));
        edited = true;
    }
    if (!edited) {
        nq_logmsg(LOG_ERR, "%s: %s: no administrators line in section ClusterAdmins.", kFn,
                  path.c_str());
        return 0;
    }
    if (writeTarget(kFn, path, TARGET_CLUSTER, text, result) != 0)
        return 0;
    return 1;
}
