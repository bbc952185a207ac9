// The key file that stands for the registry: every value of a key read,
// and one value queried by name.
#include "fuzz/fuzzsupport.h"
#include "platform/registry.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pfRegistrySetPath((fuzz::privateDir() + "/registry").c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::writeFile("registry", std::string(reinterpret_cast<const char*>(data), size));
    pfRegKey key;
    if (pfRegOpenKey(PF_HKEY_LOCAL_MACHINE, "SOFTWARE\\Oruvan Tessaron\\NQX", PF_KEY_QUERY, &key) ==
        0) {
        std::vector<pfRegValue> values;
        (void)pfRegEnumValues(&key, &values);
        char buf[256];
        size_t len = sizeof buf;
        int type = 0;
        (void)pfRegQueryValue(&key, "NQX_CONFDIR", &type, buf, &len);
        pfRegCloseKey(&key);
    }
    return 0;
}
