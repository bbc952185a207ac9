// Reading vr_conf.<cluster>.xml into _gparams and the configuration tables.
#include "wmc/wmcconf.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "msg/records_shared.h"
#include "util/strutil.h"
#include "wmc/resmgr.h"
#include "wmc/wmcutil.h"

namespace {

const char* const kAllKeyword = "__wmc_keyword_member_all";
const char* const kDefaultPrefix = "_vm_nqx_dyn_";
const char* const kSpecial[] = {"tmp", "swp", "type", nullptr};
const char* const kStatic[] = {"ncpus",  "cpuf",   "ndisks", "maxmem",   "maxswp",
                               "maxtmp", "nprocs", "ncores", "nthreads", "model",
                               "slot",   "cpu",    nullptr};
const char* const kUnprovisionable[] = {"zuhost", "jobvm", nullptr};

struct ConfState {
    hTab* groupTab = nullptr;      // zuHvResGroup by name
    hTab* hostGroupTab = nullptr;  // zuHvResGroup by official host name (not owned)
    hTab* tmplByKey = nullptr;     // zuConfTemplate by key (owned)
    hTab* tmplByName = nullptr;    // zuConfTemplate by name (not owned)
    hTab* resTypeTab = nullptr;    // code by resource name (only while reading)
    hTab* hostTypeTab = nullptr;   // host-type names (only while reading)
    hTab* tmplResTab = nullptr;    // code by name of every template resource
    int groupCount = 0;
    int confBad = 0;
    std::string path;
    xmlDocPtr doc = nullptr;
};
ConfState cs;

// ---- Small helpers ------------------------------------------------------------------

bool named(xmlNodePtr node, const char* name) {
    return node->type == XML_ELEMENT_NODE &&
           xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

bool keyword(const char* text, const char* kw) {
    return text != nullptr && strcasecmp(text, kw) == 0;
}

// The element's value: the content of its first child.
const char* value(xmlNodePtr node) {
    if (node->children == nullptr || node->children->content == nullptr)
        return nullptr;
    const char* v = reinterpret_cast<const char*>(node->children->content);
    return v[0] == '\0' ? nullptr : v;
}

int line(xmlNodePtr node) {
    return static_cast<int>(xmlGetLineNo(node));
}

const char* path() {
    return cs.path.c_str();
}

void keepText(char** field, const char* text) {
    free(*field);
    *field = text == nullptr ? nullptr : strdup(text);
}

// A warning of the reading with the file's name and the element's line.
void warnAt(const char* fn, xmlNodePtr node, const std::string& what) {
    cs.confBad = 1;
    wmc_log(LOG_WARNING, "%s: Reading file <%s> at line <%d>, %s", fn, path(), line(node),
            what.c_str());
}

std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

// The texts of the Parameter's Value children.
std::vector<std::string> values(xmlNodePtr param) {
    std::vector<std::string> out;
    for (xmlNodePtr c = param->children; c != nullptr; c = c->next)
        if (named(c, "Value") && value(c) != nullptr)
            out.emplace_back(value(c));
    return out;
}

std::string joined(const std::vector<std::string>& vs) {
    std::string all;
    for (const auto& v : vs) {
        if (!all.empty())
            all += " ";
        all += v;
    }
    return all;
}

void freeResAttr(void* p) {
    auto* r = static_cast<zuResAttr*>(p);
    free(r->name);
    free(r->value);
    free(r);
}

void freeConfTemplate(void* p) {
    auto* t = static_cast<zuConfTemplate*>(p);
    if (t == nullptr)
        return;
    free(t->name);
    free(t->trvnxTemplateName);
    free(t->ppsName);
    free(t->ppsArgs);
    free(t->description);
    wmc_freetab(&t->resources, freeResAttr);
    free(t);
}

void freeHvRg(void* p) {
    auto* g = static_cast<zuHvResGroup*>(p);
    free(g->name);
    free(g->templateName);
    free(g);
}

void freeResourceGroup(zuResourceGroup* g) {
    if (g == nullptr)
        return;
    free(g->name);
    free(g->templateName);
    for (int i = 0; i < g->hostCount; i++)
        free(g->hosts[i]);
    free(g->hosts);
    free(g);
}

// ---- Parameters -------------------------------------------------------------------------

// How a bounded integer parameter words its refusal.
enum MsgKind {
    kDefaultNumber,   // "<value> ... <default>"
    kDefaultInfinit,  // "<value> ... <infinit>"
    kBetween,         // value, name, 2147483646, default
};

struct IntParam {
    const char* name;
    const char* reader;
    int32_t wmc_gparams::*field;
    int lower;  // strict bounds
    int upper;
    bool hasInfinit;
    int infinitValue;
    int def;
    MsgKind kind;
    const char* message;
};

const IntParam kIntParams[] = {
    {"VR_VM_UNINSTALL_PERIOD", "_wmc_conf_param_get_uninstall_period",
     &wmc_gparams::uninstall_period, -1, INT_MAX, false, 0, 1440, kDefaultNumber,
     "the specified VM uninstall period <%s> is invalid, now the default value <%d> will be used"},
    {"VR_MACHINE_MIN_TTL", "_wmc_conf_param_min_ttl", &wmc_gparams::host_ttl, -1, INT_MAX, true, -1,
     0, kDefaultNumber,
     "the specified minimum TTL <%s> is invalid, now the default value <%d> will be used"},
    {"VR_MACHINE_MAX_LIFETIME", "_wmc_conf_param_max_life_time", &wmc_gparams::host_maxLifeTime, -1,
     INT_MAX, true, -1, -1, kDefaultInfinit,
     "the specified max life time <%s> is invalid, now the default value <infinit> will be used"},
    {"VR_PROVISION_REQUEST_TIMEOUT", "_wmc_conf_param_timeout_prov_req",
     &wmc_gparams::timeout_provisioning_request, 0, INT_MAX, false, 0, INT_MAX, kDefaultNumber,
     "the specified timeout <%s> is invalid, now the default value <%d> will be used"},
    {"VR_PROVISION_REQUEST_UPDATE_INTERVAL", "_wmc_conf_param_interval_checking_prov_actions",
     &wmc_gparams::interval_checking_prov_actions, 0, INT_MAX, false, 0, 15, kBetween,
     "Value <%s> of %s is not a non-negative integer between 1 and %d; setting to the default "
     "value (%d)"},
    {"VR_INVENTORY_UPDATE_INTERVAL", "_wmc_conf_param_interval_updating_inventory",
     &wmc_gparams::interval_updating_inventory, 0, INT_MAX, false, 0, 15, kBetween,
     "Value <%s> of %s is not a non-negative integer between 1 and %d; setting to the default "
     "value (%d)"},
    {"VR_CLEAN_PERIOD", "_wmc_conf_param_prov_clean_period",
     &wmc_gparams::provisioning_clean_period, 0, INT_MAX, false, 0, 1800, kDefaultNumber,
     "the specified provision clean period <%s> is invalid, now the default value <%d> will be "
     "used"},
    {"VR_PROVISION_REQUEST_MAX_FINISHED", "_wmc_conf_param_max_prov_fini",
     &wmc_gparams::max_finished_requests, 0, INT_MAX, false, 0, 5000, kDefaultNumber,
     "the specified max provision request finished <%s> is invalid, now the default value <%d> "
     "will be used"},
    {"VR_EVENT_FILES_MAX_NUM", "_wmc_conf_param_max_event_files", &wmc_gparams::event_files_max_num,
     -1, INT_MAX, false, 0, 10, kDefaultNumber,
     "the specified max event files <%s> is invalid, now the default value <%d> will be used"},
    {"VR_EVENT_FILES_MIN_SWITCH_PERIOD", "_wmc_conf_param_min_switch_period",
     &wmc_gparams::min_switch_event_interval, -1, INT_MAX, false, 0, 1800, kDefaultNumber,
     "the specified min switch period <%s> is invalid, now the default value <%d> will be used"},
    {"VR_LIVEMIG_MAX_DOWN_TIME", "_wmc_conf_param_max_down_time",
     &wmc_gparams::livemig_max_down_time, -1, INT_MAX, true, INT_MAX, 0, kDefaultNumber,
     "the specified livemig max_down_time <%s> is invalid, now the default value <%d> will be "
     "used"},
    {"VR_LIVEMIG_MAX_EXEC_TIME", "_wmc_conf_param_max_exec_time",
     &wmc_gparams::livemig_max_exec_time, 0, INT_MAX, true, INT_MAX, INT_MAX, kDefaultInfinit,
     "the specified livemig max_exec_time <%s> is invalid, now the default value <infinit> will "
     "be used"},
    {"VR_ESIMATED_TIME_OF_LIVEMIG_PER_GB", "_wmc_conf_param_livemig_duration_per_gb",
     &wmc_gparams::livemig_duration_per_gb, 0, INT_MAX, false, 0, 8, kBetween,
     "Value <%s> of %s is not a non-negative integer between 1 and %d; setting to the default "
     "value (%d)"},
};

// Parameters checked with isIntString and a lower limit.
struct CheckedParam {
    const char* name;
    const char* reader;
    int32_t wmc_gparams::*field;
    int minimum;
    int def;
    const char* message;
};

const CheckedParam kCheckedParams[] = {
    {"VR_REPROVISION_GRACE_PERIOD", "_wmc_conf_param_reprovision_grace_period",
     &wmc_gparams::reprovision_grace_period, 0, 0,
     " Value <%s> of %s is not a non-negative integer between 0 and %d; setting to the default "
     "value (%d)."},
    {"VR_HOST_THRESHOLD_NUM_FAILED_PROVISION_REQUESTS",
     "_wmc_conf_param_host_ineligible_threshold_num_failed_requests",
     &wmc_gparams::host_ineligible_threshold_num_failed_requests, 0, 5,
     " Value <%s> of %s is not a non-negative integer between 0 and %d; setting to the default "
     "value (%d)."},
    {"VR_TIME_PERIOD_INELIGIBLE_TO_REPROVISION_BY_THRESHOLD",
     "_wmc_conf_param_time_period_host_ineligible_by_threshold",
     &wmc_gparams::time_period_host_ineligible_by_threshold, 1, 3600,
     " Value <%s> of %s is not a positive integer between 1 and %d; setting to the default value "
     "(%d)."},
};

void applyIntParam(const IntParam& p, xmlNodePtr node, const std::string& v, wmc_gparams* params) {
    if (p.hasInfinit && keyword(v.c_str(), "infinit")) {
        params->*p.field = p.infinitValue;
        return;
    }
    int n = getIntInRange_(v.c_str(), p.upper, p.lower);
    // getIntInRange_ answers 2147483647 for "out of range", which is never
    // inside the strict upper bound used here.
    if (n != INT_MAX) {
        params->*p.field = n;
        return;
    }
    std::string msg;
    switch (p.kind) {
        case kDefaultNumber:
            msg = fmt(p.message, v.c_str(), p.def);
            break;
        case kDefaultInfinit:
            msg = fmt(p.message, v.c_str());
            break;
        case kBetween:
            msg = fmt(p.message, v.c_str(), p.name, INT_MAX - 1, p.def);
            break;
    }
    warnAt(p.reader, node, msg);
    params->*p.field = p.def;
}

void applyCheckedParam(const CheckedParam& p, xmlNodePtr node, const std::string& v,
                       wmc_gparams* params) {
    if (isIntString_(v.c_str())) {
        long n = strtol(v.c_str(), nullptr, 10);
        if (n >= p.minimum && n <= INT_MAX) {
            params->*p.field = static_cast<int32_t>(n);
            return;
        }
    }
    warnAt(p.reader, node, fmt(p.message, v.c_str(), p.name, INT_MAX - 1, p.def));
    params->*p.field = p.def;
}

bool isYes(const std::string& v) {
    return keyword(v.c_str(), "y") || keyword(v.c_str(), "yes");
}

bool isNo(const std::string& v) {
    return keyword(v.c_str(), "n") || keyword(v.c_str(), "no");
}

void applyYesOrNo(const char* name, xmlNodePtr node, const std::string& v, int32_t* field) {
    if (isYes(v)) {
        *field = 1;
    } else if (isNo(v)) {
        *field = 0;
    } else {
        warnAt("_wmc_conf_param_yes_or_no", node,
               fmt("value <%s> of %s is not y|yes|n|no; setting to the default value (%s).",
                   v.c_str(), name, "no"));
    }
}

bool validPrefixWord(const std::string& w) {
    if (w.size() > 40)
        return false;
    for (char c : w)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
            return false;
    return true;
}

void applyPrefix(xmlNodePtr node, const std::string& all, wmc_gparams* params) {
    size_t pos = 0;
    while (pos < all.size()) {
        size_t start = all.find_first_not_of(' ', pos);
        if (start == std::string::npos)
            break;
        size_t end = all.find(' ', start);
        std::string word = all.substr(start, end == std::string::npos ? end : end - start);
        if (!validPrefixWord(word)) {
            warnAt("_wmc_conf_param_get_newvm_prefix", node,
                   fmt("the prefix <%s> of new VM is invalid", word.c_str()));
            wmc_log(LOG_WARNING,
                    "%s: Reading file <%s> at line <%d>, the default VM prefix <%s> will be used",
                    "_wmc_conf_param_get_newvm_prefix", path(), line(node), kDefaultPrefix);
            keepText(&params->vm_prefix, kDefaultPrefix);
            return;
        }
        pos = end == std::string::npos ? all.size() : end;
    }
    keepText(&params->vm_prefix, all.c_str());
}

int parseVmSize(xmlNodePtr param, std::string* out) {
    std::vector<int> sizes;
    for (xmlNodePtr c = param->children; c != nullptr; c = c->next) {
        if (!named(c, "memsize"))
            continue;
        std::string text = value(c) != nullptr ? value(c) : "";
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        char* cursor = buf.data();
        wmc_trim(&cursor);
        long n = -1;
        if (cursor[0] != '\0' && isIntString_(cursor))
            n = strtol(cursor, nullptr, 10);
        if (n < 0 || n > INT_MAX) {
            warnAt("_wmc_parse_zu_vmsize", c, fmt("value<%s> not valid; Ignored", cursor));
            return -1;
        }
        sizes.push_back(static_cast<int>(n));
    }
    std::sort(sizes.begin(), sizes.end());
    std::string text;
    for (size_t i = 0; i < sizes.size(); i++) {
        if (i > 0 && sizes[i] == sizes[i - 1] && sizes[i - 1] >= 1)
            continue;
        if (!text.empty())
            text += ", ";
        text += std::to_string(sizes[i]);
    }
    *out = text;
    return 0;
}

// ---- Resource groups ---------------------------------------------------------------------

// The hosts of MembersAllowedToSwitch; 0 or -1.
int parseAllowedToSwitch(xmlNodePtr elem, zuResourceGroup* g) {
    const char* fn = "wmc_parse_zuAllowedToSwitch";
    if (elem->children == nullptr)
        return -1;
    for (xmlNodePtr c = elem->children; c != nullptr; c = c->next) {
        if (!named(c, "Host") || value(c) == nullptr)
            continue;
        const char* host = value(c);
        if (keyword(host, "all")) {
            if (cs.groupCount > 0) {
                warnAt(fn, c,
                       fmt("keyword <%s> cannot be specified when there are more than one "
                           "hypervisor resource group configured",
                           "all"));
                return -1;
            }
            if (g->hostCount > 0) {
                warnAt(fn, c, fmt("keyword <%s> cannot coexist with other members", "all"));
                return -1;
            }
            if (g->flags & ZU_RG_ALL) {
                warnAt(fn, c, fmt("keyword <%s> cannot be specified more than once", "all"));
                return -1;
            }
            g->flags |= ZU_RG_ALL;
            continue;
        }
        if (g->flags & ZU_RG_ALL) {
            warnAt(fn, c, fmt("other members cannot coexist with keyword <%s> ", "all"));
            return -1;
        }
        if (g->hostCount % 100 == 0) {
            auto* grown = static_cast<char**>(
                realloc(g->hosts, sizeof(char*) * static_cast<size_t>(g->hostCount + 100)));
            if (grown == nullptr)
                return -1;
            g->hosts = grown;
        }
        g->hosts[g->hostCount] = strdup(host);
        if (g->hosts[g->hostCount] == nullptr)
            return -1;
        g->hostCount++;
    }
    return 0;
}

// One ResourceGroup; null when refused.
zuResourceGroup* parseResourceGroup(xmlNodePtr rg) {
    const char* fn = "wmc_parse_zuResourceGroup";
    auto* g = static_cast<zuResourceGroup*>(calloc(1, sizeof(zuResourceGroup)));
    if (g == nullptr)
        return nullptr;
    auto refuse = [&]() -> zuResourceGroup* {
        cs.confBad = 1;
        freeResourceGroup(g);
        return nullptr;
    };
    for (xmlNodePtr c = rg->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        const char* v = value(c);
        if (named(c, "Name")) {
            if (v == nullptr)
                return refuse();
            if (g->name != nullptr) {
                warnAt(fn, c, fmt("%s multiply defined, ignoring", "Name"));
                return refuse();
            }
            g->name = strdup(v);
        } else if (named(c, "Template")) {
            if (v == nullptr) {
                wmc_log(LOG_DEBUG, "%s: Reading file <%s> at line <%d>, value is not specified", fn,
                        path(), line(c));
                continue;
            }
            if (g->templateName != nullptr) {
                warnAt(fn, c, fmt("%s multiply defined, ignoring", "Template"));
                return refuse();
            }
            if (!wmc_zuConfTemplate_exists(v)) {
                warnAt(fn, c, fmt("template name <%s> is not configured", v));
                return refuse();
            }
            g->templateName = strdup(v);
        } else if (named(c, "MembersAreAlsoPhysicalHosts")) {
            if (v == nullptr) {
                warnAt(fn, c, "value is not specified");
                return refuse();
            }
            if (g->flags & ZU_RG_ALSO_PM) {
                warnAt(fn, c, fmt("%s multiply defined, ignoring", "MembersAreAlsoPhysicalHosts"));
                return refuse();
            }
            if (isYes(v))
                g->flags |= ZU_RG_ALSO_PM;
            else if (!isNo(v)) {
                warnAt(fn, c, fmt("value <%s> is not y|yes|n|no", v));
                return refuse();
            }
        } else if (named(c, "MembersAllowedToSwitch")) {
            if (g->flags & ZU_RG_SWITCH) {
                warnAt(fn, c, fmt("%s multiply defined, ignoring", "MembersAllowedToSwitch"));
                return refuse();
            }
            g->flags |= ZU_RG_SWITCH;
            if (parseAllowedToSwitch(c, g) != 0) {
                g->flags &= ~ZU_RG_SWITCH;
                return refuse();
            }
        }
    }
    if (g->templateName == nullptr) {
        cs.confBad = 1;
        wmc_log(LOG_WARNING, "%s: Reading file <%s>, %s must be configured, ignoring", fn, path(),
                "Template");
        return refuse();
    }
    if ((g->flags & ZU_RG_SWITCH) && !(g->flags & ZU_RG_ALL) && g->hostCount == 0) {
        cs.confBad = 1;
        wmc_log(LOG_WARNING, "%s: Reading file <%s>, %s must be configured, ignoring", fn, path(),
                "Host");
        return refuse();
    }
    return g;
}

// ---- Templates -----------------------------------------------------------------------------

int constructResAttributes(xmlNodePtr attrs, zuConfTemplate* t) {
    const char* fn = "wmc_construct_zu_res_attributes";
    for (xmlNodePtr c = attrs->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        const char* name = reinterpret_cast<const char*>(c->name);
        const char* v = value(c);
        int code = wmc_empty(name) ? 0 : wmc_restab_type(name);
        if (code == 0) {
            warnAt(fn, c, fmt(" %s is not a valid resource name; ignored.", name ? name : ""));
            continue;
        }
        if (code == ZU_RES_NOT_PROVISIONABLE) {
            warnAt(fn, c, fmt("%s is not provisionable; ignored.", name));
            continue;
        }
        if (code == ZU_RES_NOT_HOSTBASED) {
            warnAt(fn, c, fmt("%s is not a host-based resource; ignored.", name));
            continue;
        }
        std::string stored;
        if (code >= ZU_RES_NUMERIC && code <= ZU_RES_STATIC) {
            if (v == nullptr) {
                warnAt(fn, c, "value must be specified; ignored.");
                continue;
            }
            stored = v;
            if (code == ZU_RES_NUMERIC) {
                stored = wmc_first_word(v);
                if (!isFloatString_(stored.c_str())) {
                    warnAt(fn, c, fmt("value <%s> is not valid", v));
                    continue;
                }
            } else if (code == ZU_RES_STRING && strcmp(name, "type") == 0 && !wmc_is_hosttype(v)) {
                warnAt(fn, c, fmt("value <%s> is not valid", v));
                continue;
            }
        } else if (code == ZU_RES_BOOLEAN && v != nullptr) {
            if (isNo(v))
                continue;
            if (!isYes(v)) {
                warnAt(fn, c, fmt("value <%s> is not y|yes|n|no", v));
                continue;
            }
        }
        if (t->resources == nullptr && (t->resources = wmc_newtab(10)) == nullptr) {
            wmc_log(LOG_ERR, "%s: out of memory", fn);
            return -1;
        }
        int isNew = 0;
        hEnt* e = h_addEnt_(t->resources, name, &isNew);
        if (!isNew) {
            cs.confBad = 1;
            wmc_log(LOG_WARNING,
                    "    %s: Reading file <%s> at line <%d>,  duplicate resource name %s; ignored.",
                    fn, path(), line(c), name);
            continue;
        }
        auto* r = static_cast<zuResAttr*>(calloc(1, sizeof(zuResAttr)));
        if (r == nullptr || (r->name = strdup(name)) == nullptr) {
            free(r);
            h_delEnt_(t->resources, e);
            wmc_log(LOG_ERR, "    %s: out of memory", fn);
            return -1;
        }
        r->type = code;
        if (code != ZU_RES_BOOLEAN)
            r->value = strdup(stored.c_str());
        e->value = r;
    }
    return 0;
}

// One Template; null when refused.
zuConfTemplate* parseTemplate(xmlNodePtr tmpl) {
    const char* fn = "wmc_parse_zu_template_Cfg";
    auto* t = static_cast<zuConfTemplate*>(calloc(1, sizeof(zuConfTemplate)));
    if (t == nullptr)
        return nullptr;
    auto refuse = [&]() -> zuConfTemplate* {
        cs.confBad = 1;
        freeConfTemplate(t);
        return nullptr;
    };
    struct TextChild {
        const char* tag;
        char** field;
    } texts[] = {
        {"TRVNX_TemplateName", &t->trvnxTemplateName},
        {"PostProvisioningScriptName", &t->ppsName},
        {"PostProvisioningScriptArguments", &t->ppsArgs},
        {"Description", &t->description},
    };
    bool seen[4] = {false, false, false, false};
    bool haveName = false;
    bool haveRes = false;
    for (xmlNodePtr c = tmpl->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        const char* v = value(c);
        if (named(c, "Name")) {
            if (haveName) {
                warnAt(fn, c, fmt("%s multiply defined, ignoring", "Name"));
                return refuse();
            }
            if (v == nullptr) {
                warnAt(fn, c, "value is not specified");
                return refuse();
            }
            haveName = true;
            t->name = strdup(v);
            continue;
        }
        if (named(c, "RES_ATTRIBUTES")) {
            if (haveRes || t->resources != nullptr) {
                warnAt(fn, c, fmt("%s multiply defined, ignoring", "RES_ATTRIBUTES"));
                return refuse();
            }
            haveRes = true;
            if (constructResAttributes(c, t) != 0)
                return refuse();
            continue;
        }
        bool known = false;
        for (int i = 0; i < 4; i++) {
            if (!named(c, texts[i].tag))
                continue;
            known = true;
            if (seen[i]) {
                warnAt(fn, c, fmt("%s multiply defined, ignoring", texts[i].tag));
                return refuse();
            }
            seen[i] = true;
            if (v != nullptr)
                *texts[i].field = strdup(v);
        }
        if (!known)
            warnAt(fn, c,
                   fmt(" %s is not a valid tag; ignored.", reinterpret_cast<const char*>(c->name)));
    }
    if (wmc_empty(t->name)) {
        cs.confBad = 1;
        wmc_log(LOG_WARNING, "%s: reading file <%s> at line <%d>, %s not specified", fn, path(),
                line(tmpl), "Name");
        return refuse();
    }
    if (keyword(t->name, "any") || keyword(t->name, "none")) {
        cs.confBad = 1;
        wmc_log(LOG_WARNING,
                "%s: reading file <%s> at line <%d>, keyword <%s> cannot be specified for %s; "
                "ignored",
                fn, path(), line(tmpl), t->name, "Name");
        return refuse();
    }
    if (!wmc_empty(t->ppsName) && wmc_empty(t->trvnxTemplateName)) {
        cs.confBad = 1;
        wmc_log(LOG_WARNING, "%s: reading file <%s> at line <%d>, %s not specified", fn, path(),
                line(tmpl), "TRVNX_TemplateName");
        return refuse();
    }
    return t;
}

std::string templateKey(const char* trvnx, const char* pps) {
    return std::string(trvnx) + "%%" + (pps != nullptr ? pps : "");
}

void freeDoc() {
    if (cs.doc != nullptr) {
        xmlFreeDoc(cs.doc);
        cs.doc = nullptr;
    }
}

bool isDir(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int codeOf(hTab* t, const char* name) {
    if (t == nullptr || name == nullptr)
        return 0;
    hEnt* e = h_getEnt_(t, name);
    return e == nullptr ? 0 : static_cast<int>(reinterpret_cast<intptr_t>(e->value));
}

void setCode(hTab* t, const char* name, int code) {
    hEnt* e = h_addEnt_(t, name, nullptr);
    if (e != nullptr)
        e->value = reinterpret_cast<void*>(static_cast<intptr_t>(code));
}

}  // namespace

// ---- Reading -------------------------------------------------------------------------------

xmlNodePtr wmc_read_zu_conf(const char* file) {
    struct stat st;
    if (lstat(file, &st) != 0 || st.st_size < 1) {
        wmc_log(LOG_ERR, "%s: failed lstat() of file: %s, %s", __func__, file,
                errno != 0 ? strerror(errno) : "empty");
        return nullptr;
    }
    freeDoc();
    cs.doc =
        xmlReadFile(file, nullptr,
                    XML_PARSE_NODICT | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (cs.doc == nullptr) {
        // libxml2 knows where the file went wrong: the message says so.
        const xmlError* err = xmlGetLastError();
        std::string where = err != nullptr ? "line " + std::to_string(err->line) + ": " : "";
        wmc_log(LOG_ERR, "%s: failed xmlReadFile(): %s is not valid, %s%s", __func__, file,
                where.c_str(), err != nullptr && err->message != nullptr ? err->message : "");
        return nullptr;
    }
    xmlNodePtr root = xmlDocGetRootElement(cs.doc);
    if (root == nullptr) {
        wmc_log(LOG_ERR, "%s: failed xmlDocGetRootElement(): %s is not valid", __func__, file);
        freeDoc();
    }
    return root;
}

int wmc_init_zu_conf(const char* file, wmc_gparams* params) {
    cs.confBad = 0;
    cs.path = file != nullptr ? file : "";
    int rc = 0;
    struct stat st;
    if (file == nullptr || stat(file, &st) != 0) {
        wmc_log(LOG_WARNING, "%s: %s does not exist", __func__, cs.path.c_str());
        cs.confBad = 1;
        return -1;
    }
    errno = 0;
    xmlNodePtr root = wmc_read_zu_conf(file);
    if (root == nullptr) {
        wmc_log(LOG_ERR, "%s: failed wmc_read_zu_conf()", __func__);
        rc = -1;
    } else if (wmc_construct_zu_conf(root, params) != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_construct_zu_conf()", __func__);
        rc = -1;
    } else {
        if (wmc_empty(params->connect_string) && wmc_set_connect_string() != 0) {
            wmc_log(LOG_WARNING, "%s: %s not configured", __func__, "VR_CONNECT_STRING");
            rc = -1;
        }
        if (rc == 0) {
            wmc_dump_zuConfTemplateTab();
            wmc_build_template_restab();
        }
    }
    freeDoc();
    if (rc != 0)
        cs.confBad = 1;
    return rc;
}

int wmc_construct_zu_conf(xmlNodePtr nodes, wmc_gparams* params) {
    if (nodes == nullptr)
        return -1;
    for (xmlNodePtr n = nodes; n != nullptr; n = n->next)
        if (named(n, "Templates") && wmc_construct_zu_templates(n->children) != 0)
            wmc_log(LOG_WARNING, "%s: failed wmc_construct_zu_templates()", __func__);
    for (xmlNodePtr n = nodes; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE || named(n, "Templates"))
            continue;
        if (named(n, "vr_conf")) {
            if (n->children != nullptr)
                wmc_construct_zu_conf(n->children, params);
        } else if (named(n, "ResourceGroupConf")) {
            for (xmlNodePtr c = n->children; c != nullptr; c = c->next)
                if (named(c, "HypervisorResGrps") && wmc_construct_zu_hv_rgs(c->children) != 0)
                    wmc_log(LOG_ERR, "%s: failed wmc_construct_zu_hv_rgs()", __func__);
        } else if (named(n, "ParametersConf")) {
            wmc_construct_zu_params(n->children, params);
        } else {
            warnAt(__func__, n,
                   fmt(" %s is not a valid tag; ignored.", reinterpret_cast<const char*>(n->name)));
        }
    }
    return 0;
}

int wmc_construct_zu_params(xmlNodePtr nodes, wmc_gparams* params) {
    for (xmlNodePtr c = nodes; c != nullptr; c = c->next)
        if (named(c, "Parameter") && wmc_construct_zu_param(c, params) != 0)
            wmc_log(LOG_ERR, "%s: failed wmc_construct_zu_param()", __func__);
    wmc_check_zu_params_relation(params);
    return 0;
}

int wmc_construct_zu_param(xmlNodePtr param, wmc_gparams* params) {
    xmlChar* nameAttr = xmlGetProp(param, reinterpret_cast<const xmlChar*>("name"));
    if (nameAttr == nullptr)
        return -1;
    std::string name = reinterpret_cast<const char*>(nameAttr);
    xmlFree(nameAttr);

    if (name == "VR_VM_MEMSIZE_DEFINED") {
        std::string text;
        if (parseVmSize(param, &text) != 0)
            wmc_log(LOG_DEBUG, "%s: failed _wmc_parse_zu_vmsize()", __func__);
        else
            keepText(&params->vmsize_offering, text.c_str());
        return 0;
    }
    for (const auto& p : kIntParams)
        if (name == p.name) {
            auto vs = values(param);
            if (!vs.empty())
                applyIntParam(p, param, vs[0], params);
            return 0;
        }
    for (const auto& p : kCheckedParams)
        if (name == p.name) {
            auto vs = values(param);
            if (!vs.empty())
                applyCheckedParam(p, param, vs[0], params);
            return 0;
        }

    struct TextParam {
        const char* name;
        char* wmc_gparams::*field;
        bool all;
        bool nonEmpty;
    } texts[] = {
        {"VR_VM_RESOURCE_GROUPS", &wmc_gparams::vm_resource_groups, true, false},
        {"VR_WORKDIR", &wmc_gparams::wmc_workdir, false, false},
        {"VR_LOGON_NAME", &wmc_gparams::logon_name, false, false},
        {"VR_TRVNX_INSTALL_DIR", &wmc_gparams::install_dir, false, true},
        {"VR_CONNECT_STRING", &wmc_gparams::connect_string, false, true},
    };
    for (const auto& p : texts)
        if (name == p.name) {
            auto vs = values(param);
            if (!vs.empty())
                keepText(&(params->*p.field), (p.all ? joined(vs) : vs[0]).c_str());
            return 0;
        }

    auto vs = values(param);
    if (name == "VR_VM_PREFIX") {
        if (!vs.empty())
            applyPrefix(param, joined(vs), params);
    } else if (name == "VR_POSTACTION_PER_STEP") {
        if (!vs.empty())
            params->post_action_per_step = isYes(vs[0]) ? 1 : 0;
    } else if (name == "VR_UNINSTALL_VM_WITH_POWEROFF") {
        if (!vs.empty())
            params->uninstall_with_poweroff = isYes(vs[0]) ? 1 : 0;
    } else if (name == "VR_DISABLE_BULK_QUERY_ACTIONS") {
        if (!vs.empty())
            applyYesOrNo(name.c_str(), param, vs[0], &params->disable_bulk_query);
    } else if (name == "VR_DISABLE_ASYNCHRONOUS_QUERY") {
        if (!vs.empty())
            applyYesOrNo(name.c_str(), param, vs[0], &params->disable_asynch);
    } else {
        warnAt(__func__, param, fmt(" %s is not a valid parameter; ignored.", name.c_str()));
    }
    return 0;
}

int wmc_check_zu_params_relation(wmc_gparams* p) {
    const char* fn = __func__;
    auto warn = [&](const std::string& msg) {
        cs.confBad = 1;
        wmc_log(LOG_WARNING, "%s", msg.c_str());
    };
    if (p->timeout_provisioning_request > 0 &&
        p->reprovision_grace_period >= p->timeout_provisioning_request) {
        warn(fmt(" %s: %s (%d) must be smaller than %s (%d); setting to the default value (%d).",
                 fn, "VR_REPROVISION_GRACE_PERIOD", p->reprovision_grace_period,
                 "VR_PROVISION_REQUEST_TIMEOUT", p->timeout_provisioning_request, 0));
        p->reprovision_grace_period = 0;
    }
    if (p->host_maxLifeTime != -1 && p->host_ttl != 0 && p->host_maxLifeTime < p->host_ttl) {
        warn(fmt(
            " %s: %s (%d) must be larger than %s (%d); setting to the default value "
            "(infinit).",
            fn, "VR_MACHINE_MAX_LIFETIME", p->host_maxLifeTime, "VR_MACHINE_MIN_TTL", p->host_ttl));
        p->host_maxLifeTime = -1;
    }
    if (p->time_period_host_ineligible_by_threshold > 0 &&
        p->host_ineligible_threshold_num_failed_requests == 0) {
        warn(fmt(" %s: %s (%d) cannot be configured when %s (%d) is disabled; ignored.", fn,
                 "VR_TIME_PERIOD_INELIGIBLE_TO_REPROVISION_BY_THRESHOLD",
                 p->time_period_host_ineligible_by_threshold,
                 "VR_HOST_THRESHOLD_NUM_FAILED_PROVISION_REQUESTS",
                 p->host_ineligible_threshold_num_failed_requests));
        p->time_period_host_ineligible_by_threshold = 0;
    }
    struct {
        const char* name;
        int32_t value;
    } intervals[] = {
        {"VR_PROVISION_REQUEST_UPDATE_INTERVAL", p->interval_checking_prov_actions},
        {"VR_INVENTORY_UPDATE_INTERVAL", p->interval_updating_inventory},
    };
    for (const auto& iv : intervals)
        if (p->timeout_provisioning_request > 0 && iv.value >= p->timeout_provisioning_request) {
            warn(
                fmt(" %s: %s (%d) must be greater than %s (%d); setting to the default value "
                    "(%d).",
                    fn, "VR_PROVISION_REQUEST_TIMEOUT", p->timeout_provisioning_request, iv.name,
                    iv.value, INT_MAX));
            p->timeout_provisioning_request = INT_MAX;
        }
    if (wmc_empty(p->install_dir))
        wmc_log(LOG_DEBUG2, " %s: %s not configured", fn, "VR_TRVNX_INSTALL_DIR");
    return 0;
}

// ---- Resource groups -------------------------------------------------------------------------

int wmc_construct_zu_hv_rgs(xmlNodePtr nodes) {
    if (cs.groupTab == nullptr)
        cs.groupTab = wmc_newtab(10);
    if (cs.hostGroupTab == nullptr)
        cs.hostGroupTab = wmc_newtab(10);
    std::vector<zuResourceGroup*> groups;
    int rc = 0;
    for (xmlNodePtr c = nodes; c != nullptr; c = c->next) {
        if (!named(c, "ResourceGroup"))
            continue;
        if (groups.size() == 1 && (groups[0]->flags & ZU_RG_ALL)) {
            warnAt("wmc_parse_ResGroup_Cfg", c,
                   fmt("more than one hypervisor group cannot be configured when keyword <%s> is "
                       "specified in another hypervisor resource group",
                       "all"));
            continue;
        }
        zuResourceGroup* g = parseResourceGroup(c);
        if (g == nullptr) {
            wmc_log(LOG_WARNING, "%s: failed wmc_parse_zuResourceGroup()",
                    "wmc_parse_ResGroup_Cfg");
            continue;
        }
        groups.push_back(g);
        cs.groupCount++;
    }
    for (auto* g : groups) {
        if (wmc_add_hv_rg(g) != 0) {
            wmc_log(LOG_ERR, "%s: failed wmc_add_hv_rg()", __func__);
            rc = -1;
            break;
        }
        auto* entered = static_cast<zuHvResGroup*>(h_getEnt_(cs.groupTab, g->name)->value);
        if (g->flags & ZU_RG_ALL) {
            int isNew = 0;
            hEnt* e = h_addEnt_(cs.hostGroupTab, kAllKeyword, &isNew);
            if (isNew)
                e->value = entered;
            continue;
        }
        for (int i = 0; i < g->hostCount; i++) {
            if (wmc_empty(g->hosts[i]))
                continue;
            char* official = _wmc_get_hname(g->hosts[i]);
            int isNew = 0;
            hEnt* e =
                h_addEnt_(cs.hostGroupTab, official != nullptr ? official : g->hosts[i], &isNew);
            if (isNew)
                e->value = entered;
            free(official);
        }
    }
    if (rc == 0 && _gparams.debug)
        wmc_dump_zu_hv_rgs();
    for (auto* g : groups)
        freeResourceGroup(g);
    return rc;
}

int wmc_add_hv_rg(const zuResourceGroup* group) {
    if (group == nullptr || wmc_empty(group->name) || cs.groupTab == nullptr)
        return -1;
    int isNew = 0;
    hEnt* e = h_addEnt_(cs.groupTab, group->name, &isNew);
    if (!isNew)
        return -1;
    auto* g = static_cast<zuHvResGroup*>(calloc(1, sizeof(zuHvResGroup)));
    if (g == nullptr || (g->name = strdup(group->name)) == nullptr) {
        free(g);
        h_delEnt_(cs.groupTab, e);
        return -1;
    }
    g->templateName = wmc_empty(group->templateName) ? nullptr : strdup(group->templateName);
    g->flags = group->flags;
    e->value = g;
    return 0;
}

void wmc_dump_zu_hv_rgs() {
    if (cs.groupTab == nullptr)
        return;
    wmc_log(LOG_DEBUG, "%s: (%d) hypervisor resource group configured", __func__,
            cs.groupTab->count);
    hTabIter it;
    for (hEnt* e = h_iterFirst_(cs.groupTab, &it); e != nullptr; e = h_iterNext_(&it)) {
        auto* g = static_cast<zuHvResGroup*>(e->value);
        wmc_log(LOG_DEBUG,
                "%s: VR template name <%s> is mapped to a hypervisor resource group <%s>; All "
                "hosts with the VR template name are %s;",
                __func__, g->templateName ? g->templateName : "", g->name,
                (g->flags & ZU_RG_ALSO_PM) ? "a hypervisor and physical host" : "a hypervisor");
        if (!(g->flags & ZU_RG_SWITCH))
            continue;
        if (g->flags & ZU_RG_ALL) {
            wmc_log(LOG_DEBUG,
                    "%s:        All physical hosts can be switched to the hypervisor resource "
                    "group;",
                    __func__);
            continue;
        }
        std::vector<const char*> hosts;
        hTabIter hi;
        for (hEnt* h = h_iterFirst_(cs.hostGroupTab, &hi); h != nullptr; h = h_iterNext_(&hi))
            if (h->value == g)
                hosts.push_back(h->key);
        wmc_log(LOG_DEBUG,
                "%s:        The following (%d) physical hosts can be switched to the hypervisor "
                "resource group:",
                __func__, static_cast<int>(hosts.size()));
        for (const char* h : hosts)
            wmc_log(LOG_DEBUG, "%s:                 %s", __func__, h);
    }
}

// ---- Templates -------------------------------------------------------------------------------

int wmc_construct_zu_templates(xmlNodePtr nodes) {
    for (xmlNodePtr c = nodes; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        if (!named(c, "Template")) {
            warnAt(__func__, c,
                   fmt(" %s is not a valid tag; ignored.", reinterpret_cast<const char*>(c->name)));
            continue;
        }
        if (wmc_construct_zu_template(c) != 0)
            wmc_log(LOG_DEBUG, "%s: failed wmc_construct_zu_template()", __func__);
    }
    return 0;
}

int wmc_construct_zu_template(xmlNodePtr tmpl) {
    if (cs.tmplByKey == nullptr)
        cs.tmplByKey = wmc_newtab(100);
    if (cs.tmplByName == nullptr)
        cs.tmplByName = wmc_newtab(100);
    zuConfTemplate* t = parseTemplate(tmpl);
    if (t == nullptr) {
        wmc_log(LOG_ERR, "%s: failed wmc_parse_zu_template_Cfg()", __func__);
        return -1;
    }
    if (wmc_add_or_get_zuConfTemplate_by_keyName(t, 1, nullptr) != 0) {
        cs.confBad = 1;
        wmc_log(LOG_ERR, "%s: failed wmc_add_or_get_zuConfTemplate_by_keyName()", __func__);
        freeConfTemplate(t);
        return -1;
    }
    return 0;
}

int wmc_add_or_get_zuConfTemplate_by_keyName(zuConfTemplate* t, int add, zuConfTemplate** out) {
    if (t == nullptr)
        return -1;
    if (!add) {
        if (wmc_empty(t->trvnxTemplateName))
            return -1;
        if (cs.tmplByKey == nullptr || cs.tmplByKey->count == 0)
            return 0;
        hEnt* e = h_getEnt_(cs.tmplByKey, templateKey(t->trvnxTemplateName, t->ppsName).c_str());
        if (e == nullptr) {
            wmc_log(LOG_DEBUG, "%s: ZU template name not found, template name <%s> and pps <%s>",
                    __func__, t->trvnxTemplateName, t->ppsName ? t->ppsName : "");
            return -1;
        }
        if (out != nullptr)
            *out = static_cast<zuConfTemplate*>(e->value);
        return 0;
    }
    if (wmc_empty(t->name) || cs.tmplByKey == nullptr || cs.tmplByName == nullptr)
        return -1;
    std::string key =
        wmc_empty(t->trvnxTemplateName) ? t->name : templateKey(t->trvnxTemplateName, t->ppsName);
    int isNew = 0;
    hEnt* ke = h_addEnt_(cs.tmplByKey, key.c_str(), &isNew);
    if (!isNew) {
        // Refusing the newcomer leaves the template already there findable.
        if (!wmc_empty(t->trvnxTemplateName))
            wmc_log(LOG_ERR,
                    "%s: duplicate combination of template name <%s> and post provisioning "
                    "script <%s>",
                    __func__, t->trvnxTemplateName, t->ppsName ? t->ppsName : "");
        else
            wmc_log(LOG_ERR, "%s: duplicate template name <%s>", __func__, t->name);
        return -1;
    }
    hEnt* ne = h_addEnt_(cs.tmplByName, t->name, &isNew);
    if (!isNew) {
        h_delEnt_(cs.tmplByKey, ke);
        wmc_log(LOG_ERR, "%s: duplicate template name <%s>", __func__, t->name);
        return -1;
    }
    ke->value = t;
    ne->value = t;
    if (out != nullptr)
        *out = t;
    return 0;
}

void wmc_dump_zuConfTemplateTab() {
    int n = cs.tmplByName != nullptr ? cs.tmplByName->count : 0;
    wmc_log(LOG_DEBUG, "%s: VR templates <%d>", __func__, n);
    if (n == 0)
        return;
    hTabIter it;
    for (hEnt* e = h_iterFirst_(cs.tmplByName, &it); e != nullptr; e = h_iterNext_(&it)) {
        auto* t = static_cast<zuConfTemplate*>(e->value);
        wmc_log(LOG_DEBUG,
                "%s: VR template <%s> configured with TRVNX template name <%s>, TRVNX pps name "
                "<%s>, pps arguments <%s>, description <%s>",
                __func__, t->name, t->trvnxTemplateName ? t->trvnxTemplateName : "",
                t->ppsName ? t->ppsName : "", t->ppsArgs ? t->ppsArgs : "",
                t->description ? t->description : "");
    }
}

// ---- Look-ups ---------------------------------------------------------------------------------

zuHvResGroup* wmc_get_hv_rg_by_host(const char* host) {
    if (wmc_empty(host) || cs.hostGroupTab == nullptr || cs.hostGroupTab->count == 0)
        return nullptr;
    char* official = _wmc_get_hname(host);
    hEnt* e = h_getEnt_(cs.hostGroupTab, official != nullptr ? official : host);
    free(official);
    if (e == nullptr)
        e = h_getEnt_(cs.hostGroupTab, kAllKeyword);
    return e == nullptr ? nullptr : static_cast<zuHvResGroup*>(e->value);
}

zuHvResGroup* wmc_get_hv_rg_by_name(const char* name) {
    if (wmc_empty(name) || cs.groupTab == nullptr)
        return nullptr;
    hEnt* e = h_getEnt_(cs.groupTab, name);
    return e == nullptr ? nullptr : static_cast<zuHvResGroup*>(e->value);
}

zuConfTemplate* wmc_get_zuConfTemplate_by_key(const char* trvnxName, const char* ppsName) {
    if (wmc_empty(trvnxName) || cs.tmplByKey == nullptr)
        return nullptr;
    hEnt* e = h_getEnt_(cs.tmplByKey, templateKey(trvnxName, ppsName).c_str());
    return e == nullptr ? nullptr : static_cast<zuConfTemplate*>(e->value);
}

zuConfTemplate* wmc_get_zuConfTemplate_by_templatename(const char* name) {
    hEnt* e =
        (wmc_empty(name) || cs.tmplByName == nullptr) ? nullptr : h_getEnt_(cs.tmplByName, name);
    if (e == nullptr) {
        wmc_log(LOG_DEBUG, "%s: template name <%s> not found", __func__, name ? name : "");
        return nullptr;
    }
    return static_cast<zuConfTemplate*>(e->value);
}

int wmc_zuConfTemplate_exists(const char* name) {
    hEnt* e =
        (wmc_empty(name) || cs.tmplByName == nullptr) ? nullptr : h_getEnt_(cs.tmplByName, name);
    if (e == nullptr) {
        wmc_log(LOG_DEBUG, "%s: template name <%s> not found", __func__, name ? name : "");
        return 0;
    }
    return 1;
}

int wmc_copy_template_resources(const zuConfTemplate* tmpl, wmcTemplate* target) {
    if (tmpl == nullptr || target == nullptr)
        return -1;
    free(target->resources);
    target->resources = nullptr;
    target->nresources = 0;
    if (tmpl->resources == nullptr || tmpl->resources->count == 0)
        return 0;
    target->resources = static_cast<zuResAttr**>(
        calloc(static_cast<size_t>(tmpl->resources->count), sizeof(zuResAttr*)));
    if (target->resources == nullptr) {
        wmc_log(LOG_ERR, "%s: out of memory", __func__);
        return -1;
    }
    hTabIter it;
    for (hEnt* e = h_iterFirst_(tmpl->resources, &it); e != nullptr; e = h_iterNext_(&it))
        target->resources[target->nresources++] = static_cast<zuResAttr*>(e->value);
    return 0;
}

int wmc_conf_has_errors() {
    return cs.confBad;
}

void wmc_conf_set_bad() {
    cs.confBad = 1;
}

// ---- Resource types ----------------------------------------------------------------------------

int wmc_initResTab(const sharedInfo* table) {
    wmc_freeResTab();
    if (table == nullptr)
        return 0;
    cs.resTypeTab = wmc_newtab(table->nRes);
    cs.hostTypeTab = wmc_newtab(table->nTypes);
    if (cs.resTypeTab == nullptr || cs.hostTypeTab == nullptr) {
        wmc_log(LOG_ERR, "%s: %s() failed.", __func__, "h_addEnt_");
        wmc_freeResTab();
        return -1;
    }
    auto find = [&](const char* name) -> const resourceDef* {
        for (int i = 0; i < table->nRes; i++)
            if (strcmp(table->resTable[i].name, name) == 0)
                return &table->resTable[i];
        return nullptr;
    };
    for (int i = 0; i < table->nRes; i++) {
        const resourceDef& r = table->resTable[i];
        int code;
        if (r.flags & 0x8000)
            code = ZU_RES_NOT_HOSTBASED;
        else if (r.flags & 0x1)
            code = ZU_RES_BUILTIN;
        else if (r.valueType >= 0 && r.valueType <= 2)
            code = r.valueType + 1;
        else
            continue;
        setCode(cs.resTypeTab, r.name, code);
    }
    for (const char* const* n = kSpecial; *n != nullptr; n++) {
        const resourceDef* r = find(*n);
        if (r != nullptr && r->valueType >= 0 && r->valueType <= 2)
            setCode(cs.resTypeTab, *n, r->valueType + 1);
    }
    for (const char* const* n = kStatic; *n != nullptr; n++)
        if (find(*n) != nullptr)
            setCode(cs.resTypeTab, *n, ZU_RES_STATIC);
    for (const char* const* n = kUnprovisionable; *n != nullptr; n++)
        if (find(*n) != nullptr)
            setCode(cs.resTypeTab, *n, ZU_RES_NOT_PROVISIONABLE);
    for (int i = 0; i < table->nTypes; i++)
        h_addEnt_(cs.hostTypeTab, table->hostTypes[i], nullptr);
    return 0;
}

void wmc_freeResTab() {
    wmc_freetab(&cs.resTypeTab, H_KEEP_VALUES);
    wmc_freetab(&cs.hostTypeTab, H_KEEP_VALUES);
}

int wmc_restab_type(const char* name) {
    return codeOf(cs.resTypeTab, name);
}

int wmc_is_hosttype(const char* name) {
    return (cs.hostTypeTab != nullptr && name != nullptr && h_getEnt_(cs.hostTypeTab, name)) ? 1
                                                                                             : 0;
}

int wmc_build_template_restab() {
    wmc_freetab(&cs.tmplResTab, H_KEEP_VALUES);
    cs.tmplResTab = wmc_newtab(10);
    if (cs.tmplResTab == nullptr)
        return -1;
    if (cs.tmplByKey == nullptr)
        return 0;
    hTabIter it;
    for (hEnt* e = h_iterFirst_(cs.tmplByKey, &it); e != nullptr; e = h_iterNext_(&it)) {
        auto* t = static_cast<zuConfTemplate*>(e->value);
        if (t->resources == nullptr)
            continue;
        hTabIter ri;
        for (hEnt* r = h_iterFirst_(t->resources, &ri); r != nullptr; r = h_iterNext_(&ri))
            setCode(cs.tmplResTab, r->key, codeOf(cs.resTypeTab, r->key));
    }
    return 0;
}

int wmc_is_template_resource(const char* name) {
    if (cs.tmplResTab == nullptr)
        wmc_build_template_restab();
    return (cs.tmplResTab != nullptr && name != nullptr && h_getEnt_(cs.tmplResTab, name)) ? 1 : 0;
}

const char* const* wmc_restab_list_special() {
    return kSpecial;
}

const char* const* wmc_restab_list_static() {
    return kStatic;
}

const char* const* wmc_restab_list_unprovisionable() {
    return kUnprovisionable;
}

void wmc_restab_iter_init(wmcRestabIter* cursor) {
    cursor->cur = cs.tmplResTab == nullptr ? nullptr : h_iterFirst_(cs.tmplResTab, &cursor->iter);
}

int wmc_restab_iter_valid(const wmcRestabIter* cursor) {
    return cursor->cur != nullptr ? 1 : 0;
}

void wmc_restab_iter_next(wmcRestabIter* cursor) {
    if (cursor->cur != nullptr)
        cursor->cur = h_iterNext_(&cursor->iter);
}

const char* wmc_restab_iter_name(const wmcRestabIter* cursor) {
    return cursor->cur == nullptr ? nullptr : cursor->cur->key;
}

int wmc_restab_iter_type(const wmcRestabIter* cursor) {
    return cursor->cur == nullptr
               ? 0
               : static_cast<int>(reinterpret_cast<intptr_t>(cursor->cur->value));
}

// ---- Inventory templates, connection string, freeing -------------------------------------------

int wmc_populate_zuTemplates() {
    if ((_gparams.mode & WMC_MODE_CONF_ONLY) || cs.tmplByName == nullptr)
        return 0;
    hTabIter it;
    for (hEnt* e = h_iterFirst_(cs.tmplByName, &it); e != nullptr; e = h_iterNext_(&it)) {
        auto* conf = static_cast<zuConfTemplate*>(e->value);
        sList* tcbs = wmc_empty(conf->trvnxTemplateName)
                          ? nullptr
                          : wmc_get_tcbs_by_prv_name(conf->trvnxTemplateName);
        std::vector<wmcTemplate*> made;
        if (tcbs != nullptr && tcbs->count > 0) {
            for (sListNode* n = tcbs->first; n != nullptr; n = n->next) {
                wmcTemplate* copy = nullptr;
                if (wmc_copy_template(static_cast<wmcTcb*>(n->datum)->tmpl, &copy) != 0) {
                    wmc_log(LOG_ERR, "%s: failed wmc_copy_template()", __func__);
                    for (auto* m : made)
                        wmc_free_template(m);
                    return -1;
                }
                made.push_back(copy);
            }
        } else {
            auto* t = static_cast<wmcTemplate*>(calloc(1, sizeof(wmcTemplate)));
            if (t == nullptr)
                return -1;
            t->tname =
                wmc_empty(conf->trvnxTemplateName) ? nullptr : strdup(conf->trvnxTemplateName);
            made.push_back(t);
        }
        for (auto* t : made) {
            keepText(&t->name, conf->name);
            keepText(&t->ppsName, conf->ppsName);
            keepText(&t->ppsArgs, conf->ppsArgs);
            keepText(&t->description, conf->description);
            wmc_copy_template_resources(conf, t);
            if (wmc_add_template_by_name(t) != 0) {
                wmc_log(LOG_ERR, "%s: failed wmc_add_template_by_name(%s)", __func__, conf->name);
                wmc_free_template(t);
            }
        }
    }
    return 0;
}

int wmc_set_connect_string() {
    if (!wmc_empty(_gparams.connect_string))
        return 0;
    std::string install = !wmc_empty(_gparams.install_dir) ? _gparams.install_dir : "/opt/tessaron";
    std::string logon = !wmc_empty(_gparams.logon_name) ? _gparams.logon_name : "Admin";
    std::string virt = install + "/virtualization/conf";
    std::string kernel = install + "/kernel/conf";
    for (const auto* d : {&virt, &kernel})
        if (!isDir(*d)) {
            wmc_log(LOG_DEBUG2,
                    "%s: VR_TRVNX_INSTALL_DIR <%s> not valid; %s does not exist or is not a "
                    "directory",
                    __func__, install.c_str(), d->c_str());
            return -1;
        }
    for (const auto& f : {virt + "/KZOManager.xml", kernel + "/admin.xml"})
        if (access(f.c_str(), R_OK) != 0) {
            wmc_log(LOG_DEBUG2, "%s: %s not accessible", __func__, f.c_str());
            return -1;
        }
    keepText(&_gparams.kernel_confdir, kernel.c_str());
    keepText(&_gparams.virt_confdir, virt.c_str());
    keepText(&_gparams.connect_string, (logon + "::" + install).c_str());
    wmc_log(LOG_DEBUG, "%s: %s=%s", __func__, "VR_CONNECT_STRING", _gparams.connect_string);
    return 0;
}

void wmc_conf_free() {
    wmc_freetab(&cs.groupTab, freeHvRg);
    wmc_freetab(&cs.hostGroupTab, H_KEEP_VALUES);
    wmc_freetab(&cs.tmplByKey, freeConfTemplate);
    wmc_freetab(&cs.tmplByName, H_KEEP_VALUES);
    if (!(_gparams.mode & WMC_MODE_CONF_ONLY))
        wmc_resmgr_clear_template_resources();
    wmc_freetab(&cs.tmplResTab, H_KEEP_VALUES);
    wmc_freeResTab();
    freeDoc();
    cs.groupCount = 0;
    cs.path.clear();
    cs.confBad = 0;
}
