// The preprocessing configuration reader.  The file is read once into a
// tree of text blocks and conditional nodes; reading it back walks the
// tree, taking each conditional node's then or else branch by the values
// the caller has set.  Every node of an image is owned by its context, so
// the image is freed whole whatever shape odd directives gave the tree.
#include "util/getconf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "util/confread.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/strutil.h"

namespace {

enum : unsigned char {
    NODE_OPEN = 0,
    NODE_IN_ELSE = 1,   // building: in the #else part
    NODE_CLOSED = 2,    // building: closed by #endif
    NODE_ON_STACK = 3,  // reading: on the walk stack
};

const int kInitialStack = 5;

}  // namespace

struct confNode {
    confNode* thenChild = nullptr;  // first node of the branch taken when the condition holds
    confNode* elseChild = nullptr;  // first node of the other branch
    confNode* next = nullptr;       // the node after this block
    bool conditional = false;
    std::string condition;           // the condition name of a conditional node
    int firstLine = 0;               // file line number of the block's first line
    std::vector<std::string> lines;  // the raw lines of a text block
    unsigned char state = NODE_OPEN;
};

struct confContext {
    confNode* root = nullptr;
    std::string path;
    confNode* current = nullptr;
    int lineIndex = 0;
    nodeStack stack{};
    std::vector<std::unique_ptr<confNode>> nodes;  // every node of the tree
    std::string result;                            // the last line handed out
};

int pushStack(nodeStack* stack, confNode* node) {
    if (stack->top >= stack->size) {
        int size = stack->size > 0 ? stack->size * 2 : kInitialStack;
        void* room = realloc(stack->nodes, static_cast<size_t>(size) * sizeof(confNode*));
        if (room == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s() failed.", "pushStack", "malloc");
            return -1;
        }
        stack->nodes = static_cast<confNode**>(room);
        stack->size = size;
    }
    stack->nodes[stack->top++] = node;
    return 0;
}

confNode* popStack(nodeStack* stack) {
    if (stack == nullptr || stack->top <= 0)
        return nullptr;
    return stack->nodes[--stack->top];
}

void freeStack(nodeStack* stack) {
    if (stack == nullptr)
        return;
    free(stack->nodes);
    *stack = nodeStack{};
}

namespace {

const char* const kFn = "nq_getconf";

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string trimmed(const char* text) {
    const char* b = text;
    while (isBlank(*b))
        b++;
    const char* e = b + strlen(b);
    while (e > b && isBlank(e[-1]))
        e--;
    return std::string(b, e);
}

enum Directive { DIR_NONE, DIR_DEFINE, DIR_IF, DIR_ELIF, DIR_ELSE, DIR_ENDIF };

// The directive a line starts with; *rest is set after its word.
Directive directiveOf(const char* line, const char** rest) {
    const char* p = line;
    while (isBlank(*p))
        p++;
    const char* e = p;
    while (*e && !isBlank(*e))
        e++;
    std::string word(p, e);
    *rest = e;
    static const struct {
        const char* name;
        Directive d;
    } kNames[] = {{"#define", DIR_DEFINE},
                  {"#if", DIR_IF},
                  {"#elif", DIR_ELIF},
                  {"#else", DIR_ELSE},
                  {"#endif", DIR_ENDIF}};
    for (const auto& n : kNames)
        if (strcasecmp(word.c_str(), n.name) == 0)
            return n.d;
    return DIR_NONE;
}

// Builds the tree while the file is read.
struct Builder {
    Builder(confImage* img, confContext* c) : image(img), ctx(c) {}
    confImage* image;
    confContext* ctx;
    confNode* last = nullptr;
    std::vector<confNode*> open;    // the #if nodes not yet closed
    std::vector<confNode*> owners;  // the node that owns the current branch
    std::vector<std::pair<std::string, std::string>> macros;

    confNode* newNode() {
        ctx->nodes.push_back(std::make_unique<confNode>());
        return ctx->nodes.back().get();
    }

    // Hangs b below or behind a, as the state of a says.
    static void attach(confNode* a, confNode* b) {
        if (a->conditional && a->state != NODE_CLOSED) {
            if (a->state != NODE_IN_ELSE && a->thenChild == nullptr) {
                a->thenChild = b;
                return;
            }
            if (a->state == NODE_IN_ELSE && a->elseChild == nullptr) {
                a->elseChild = b;
                return;
            }
        }
        a->next = b;
    }

    void append(confNode* node) {
        if (last != nullptr)
            attach(last, node);
        if (ctx->root == nullptr)
            ctx->root = node;
        last = node;
    }

    const std::string* macro(const std::string& name) const {
        for (const auto& m : macros)
            if (m.first == name)
                return &m.second;
        return nullptr;
    }

    std::string replaced(const std::string& name) const {
        const std::string* value = macro(name);
        return value ? *value : name;
    }

    confNode* conditionNode(const std::string& cond) {
        confNode* node = newNode();
        node->conditional = true;
        node->condition = cond;
        if (!addCondition_conf(image, cond.c_str()))
            throw std::bad_alloc();
        return node;
    }
};

bool isTrue(confImage* image, const std::string& name) {
    return isConditionTrue_conf(image, name.c_str());
}

// The next raw line of the selected branches, or null at the end.
const std::string* nextRawLine(confImage* image, int* lineNum) {
    confContext* ctx = image->context;
    for (;;) {
        confNode* node = ctx->current;
        if (node == nullptr)
            return nullptr;
        confNode* after = nullptr;
        if (!node->conditional) {
            if (ctx->lineIndex < static_cast<int>(node->lines.size())) {
                int i = ctx->lineIndex++;
                if (lineNum)
                    *lineNum = node->firstLine + i;
                return &node->lines[static_cast<size_t>(i)];
            }
            ctx->lineIndex = 0;
            after = node->next;
        } else if (node->state != NODE_ON_STACK) {
            node->state = NODE_ON_STACK;
            if (pushStack(&ctx->stack, node) != 0)
                return nullptr;
            confNode* branch = isTrue(image, node->condition) ? node->thenChild : node->elseChild;
            if (branch != nullptr) {
                ctx->current = branch;
                continue;
            }
            // An empty branch: the walk comes back to the node at once.
            continue;
        } else {
            popStack(&ctx->stack);
            node->state = NODE_OPEN;
            after = node->next;
        }
        if (after != nullptr) {
            ctx->current = after;
        } else {
            // Back to the conditional node that owns this branch.
            ctx->current = ctx->stack.top > 0 ? ctx->stack.nodes[ctx->stack.top - 1] : nullptr;
        }
    }
}

// Cooks one raw line for the join mode; true when it is continued.
bool cook(const std::string& raw, std::string& out) {
    size_t n = raw.size();
    size_t start = out.size();
    bool continued = false;
    for (size_t i = 0; i < n;) {
        char c = raw[i];
        if (isSjisPair_(raw.c_str() + i)) {
            out.append(raw, i, 2);
            i += 2;
            continue;
        }
        if (c == '#')
            break;
        if (c == '\\') {
            if (i + 1 == n) {
                continued = true;
                break;
            }
            if (isBlank(raw[i + 1])) {
                i += 2;
                continue;
            }
            out += '\\';
            i++;
            continue;
        }
        out += isBlank(c) ? ' ' : c;
        i++;
    }
    if (!continued)
        while (out.size() > start && out.back() == ' ')
            out.pop_back();
    return continued;
}

}  // namespace

confImage* nq_getconf(const char* path) {
    if (path == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s.", kFn, "Null filename");
        nqerrno = NQE_NO_FILE;
        return nullptr;
    }
    nqerrno = NQE_NO_ERR;
    auto* image = static_cast<confImage*>(calloc(1, sizeof(confImage)));
    confContext* ctx = nullptr;
    try {
        if (image != nullptr)
            ctx = std::make_unique<confContext>().release();
    } catch (const std::bad_alloc&) {
    }
    if (ctx == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%d) failed, %m.", kFn, "malloc",
                  static_cast<int>(sizeof(confContext)));
        nqerrno = NQE_NO_MEM;
        free(image);
        return nullptr;
    }
    image->context = ctx;
    FILE* fp = fopen(path, "r");
    if (fp == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s <%s>.", kFn, "Can't open configuration file", path);
        nqerrno = NQE_NO_FILE;
        freeConf_conf(image);
        return nullptr;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> file(fp, fclose);

    bool ok = true;
    try {
        ctx->path = path;
        Builder b(image, ctx);
        int lineNum = 0;
        confNode* text = nullptr;  // the text block being collected
        for (char* line; ok && (line = readConfLine_(fp, &lineNum, 0)) != nullptr;) {
            const char* rest = nullptr;
            Directive d = directiveOf(line, &rest);
            if (d == DIR_NONE) {
                if (text == nullptr) {
                    text = b.newNode();
                    text->firstLine = lineNum;
                    b.append(text);
                }
                text->lines.emplace_back(line);
                continue;
            }
            text = nullptr;
            // The node of the condition named after #if or #elif; null, and
            // the read failed, when none is named.
            auto condition = [&](const char* directive) -> confNode* {
                std::string cond = trimmed(rest);
                if (cond.empty()) {
                    // The message has always ended in two stops.
                    nq_logmsg(LOG_ERR, "nq_getconf: %s(%d): Condition name expected after %s..",
                              path, lineNum, directive);
                    ok = false;
                    return nullptr;
                }
                return b.conditionNode(b.replaced(cond));
            };
            switch (d) {
                case DIR_DEFINE: {
                    char* cursor = const_cast<char*>(rest);
                    char* word = readNextWord_(&cursor);
                    if (word == nullptr) {
                        nq_logmsg(LOG_ERR, "%s: %s(%d): %s.", kFn, path, lineNum,
                                  "Both macro and condition name expected after #define");
                        ok = false;
                        break;
                    }
                    std::string name(word);
                    std::string value = trimmed(cursor);
                    if (value.empty()) {
                        nq_logmsg(LOG_ERR, "nq_getconf: %s(%d): %s", path, lineNum,
                                  "Both macro and condition name expected after #define.");
                        ok = false;
                        break;
                    }
                    if (b.macro(name) == nullptr)
                        b.macros.emplace_back(name, b.replaced(value));
                    break;
                }
                case DIR_IF: {
                    confNode* node = condition("#if");
                    if (node == nullptr)
                        break;
                    b.append(node);
                    b.open.push_back(node);
                    b.owners.push_back(node);
                    break;
                }
                case DIR_ELIF: {
                    if (b.open.empty()) {
                        nq_logmsg(LOG_ERR, "nq_getconf: %s(%d): If-less elif.", path, lineNum);
                        ok = false;
                        break;
                    }
                    confNode* node = condition("#elif");
                    if (node == nullptr)
                        break;
                    confNode* owner = b.owners.back();
                    owner->state = NODE_IN_ELSE;
                    Builder::attach(owner, node);
                    b.owners.back() = node;
                    b.last = node;
                    break;
                }
                case DIR_ELSE:
                    if (b.open.empty()) {
                        nq_logmsg(LOG_ERR, "nq_getconf: %s(%d): If-less else.", path, lineNum);
                        ok = false;
                        break;
                    }
                    b.owners.back()->state = NODE_IN_ELSE;
                    b.last = b.owners.back();
                    break;
                case DIR_ENDIF: {
                    if (b.open.empty()) {
                        nq_logmsg(LOG_ERR, "nq_getconf: %s(%d): If-less endif.", path, lineNum);
                        ok = false;
                        break;
                    }
                    confNode* node = b.open.back();
                    b.open.pop_back();
                    b.owners.pop_back();
                    node->state = NODE_CLOSED;
                    b.last = node;
                    break;
                }
                case DIR_NONE:
                    break;
            }
        }
        if (ok && nqerrno == NQE_NO_MEM) {
            nq_logmsg(LOG_ERR, "%s: %s(%d) failed.", kFn, "malloc", 0);
            freeConf_conf(image);
            return nullptr;
        }
        if (ok && !b.open.empty()) {
            nq_logmsg(LOG_ERR, "nq_getconf: %s(%d): %s endif.", path, lineNum, "Missing");
            ok = false;
        }
    } catch (const std::bad_alloc&) {
        nq_logmsg(LOG_ERR, "%s: %s(%d) failed.", kFn, "malloc", 0);
        nqerrno = NQE_NO_MEM;
        freeConf_conf(image);
        return nullptr;
    }
    if (!ok) {
        freeConf_conf(image);
        return nullptr;
    }
    ctx->current = ctx->root;
    ctx->lineIndex = 0;
    return image;
}

char* readNextLine_conf(confImage* image, int* lineNum, int join) {
    if (image == nullptr || image->context == nullptr)
        return nullptr;
    confContext* ctx = image->context;
    std::string& out = ctx->result;
    out.clear();
    try {
        if (!join) {
            for (const std::string* raw; (raw = nextRawLine(image, lineNum)) != nullptr;) {
                if (raw->empty())
                    continue;
                out = *raw;
                return &out[0];
            }
            return nullptr;
        }
        for (const std::string* raw; (raw = nextRawLine(image, lineNum)) != nullptr;) {
            bool continued = cook(*raw, out);
            if (!continued && !out.empty())
                return &out[0];
        }
        // The file ended on a continued line: what was collected is the line.
        while (!out.empty() && out.back() == ' ')
            out.pop_back();
        return out.empty() ? nullptr : &out[0];
    } catch (const std::bad_alloc&) {
        nqerrno = NQE_NO_MEM;
        return nullptr;
    }
}

char* readLine_conf(confImage* image, int join) {
    return readNextLine_conf(image, nullptr, join);
}

bool addCondition_conf(confImage* image, const char* name) {
    if (image == nullptr || name == nullptr)
        return false;
    for (int i = 0; i < image->condCount; i++)
        if (strcmp(image->condNames[i], name) == 0)
            return true;
    size_t count = static_cast<size_t>(image->condCount) + 1;
    auto* names = static_cast<char**>(realloc(image->condNames, count * sizeof(char*)));
    if (names == nullptr)
        return false;
    image->condNames = names;
    auto* values = static_cast<int*>(realloc(image->condValues, count * sizeof(int)));
    if (values == nullptr)
        return false;
    image->condValues = values;
    char* copy = putstr_(name);
    if (copy == nullptr)
        return false;
    names[image->condCount] = copy;
    values[image->condCount] = 0;
    image->condCount++;
    return true;
}

bool isConditionTrue_conf(confImage* image, const char* name) {
    if (image == nullptr || name == nullptr)
        return false;
    for (int i = 0; i < image->condCount; i++)
        if (strcmp(image->condNames[i], name) == 0)
            return image->condValues[i] != 0;
    return false;
}

void freeConf_conf(confImage* image) {
    if (image == nullptr)
        return;
    if (image->context != nullptr) {
        std::unique_ptr<confContext> owned(image->context);
        freeStack(&owned->stack);
    }
    for (int i = 0; i < image->condCount; i++)
        free(image->condNames[i]);
    free(image->condNames);
    free(image->condValues);
    free(image);
}

const char* confImagePath_conf(confImage* image) {
    return image && image->context ? image->context->path.c_str() : nullptr;
}
