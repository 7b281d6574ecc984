/* The memory floor of "Quorvel -G": a C program, the smallest there can be,
 * that loads libcurl the way Quorvel does (by name, at the first request)
 * and fetches the URLs of its arguments one after the other on one handle,
 * keeping the connection, throwing the bodies away. Exits 1 when a request
 * fails. */

#include <curl/curl.h>
#include <dlfcn.h>
#include <stdio.h>

static size_t discard(char* data, size_t size, size_t count, void* user)
{
    (void)data;
    (void)user;
    return size * count;
}

int main(int argc, char** argv)
{
    void* library = dlopen(QUORVEL_CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    typedef CURLcode (*GlobalInit)(long);
    typedef CURL* (*EasyInit)(void);
    typedef CURLcode (*EasySetopt)(CURL*, CURLoption, ...);
    typedef CURLcode (*EasyPerform)(CURL*);
    typedef struct curl_slist* (*SlistAppend)(struct curl_slist*, const char*);
    GlobalInit global_init = (GlobalInit)dlsym(library, "curl_global_init");
    EasyInit easy_init = (EasyInit)dlsym(library, "curl_easy_init");
    EasySetopt easy_setopt = (EasySetopt)dlsym(library, "curl_easy_setopt");
    EasyPerform easy_perform = (EasyPerform)dlsym(library, "curl_easy_perform");
    SlistAppend slist_append = (SlistAppend)dlsym(library, "curl_slist_append");
    if (!global_init || !easy_init || !easy_setopt || !easy_perform || !slist_append) {
        fprintf(stderr, "%s lacks a function\n", QUORVEL_CURL_LIBRARY);
        return 1;
    }
    global_init(CURL_GLOBAL_DEFAULT);
    CURL* curl = easy_init();
    struct curl_slist* headers = slist_append(NULL, "Connection: keep-alive");
    if (!curl || !headers)
        return 1;
    easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    for (int i = 1; i < argc; ++i) {
        easy_setopt(curl, CURLOPT_URL, argv[i]);
        CURLcode result = easy_perform(curl);
        if (result != CURLE_OK) {
            fprintf(stderr, "%s: error %d\n", argv[i], (int)result);
            return 1;
        }
    }
    return 0;
}
