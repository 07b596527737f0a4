// libcurl, loaded the first time it is used.
//
// Only sync, the Microsoft To Do sign-in and reads, and the updater speak
// HTTP through libcurl. Loading it with the executable would map libcurl and
// the thirty libraries under it (TLS, Kerberos, LDAP, SSH, IDN, ...) and run
// their initialisers in every process, and that took longer than the whole
// rest of an `orvane --mcp` call, which never uses it. So the executable is
// not linked with libcurl: the entry points the program calls are defined
// here, and the first call of any of them opens "libcurl.so.4" and forwards
// to the library's own function from then on.
//
// When the library cannot be opened, every call fails the way libcurl
// reports a failure of its own (a null handle, CURLE_FAILED_INIT,
// CURLUE_OUT_OF_MEMORY), and curl_easy_strerror says why it is missing.
// A process that also loads libcurl some other way is served by the same
// library: dlsym on its own handle finds libcurl's definitions, not these.
#define CURL_DISABLE_TYPECHECK  // curl_easy_setopt must stay a plain function here
#include <curl/curl.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <string>

namespace {

constexpr const char* kLibrary = "libcurl.so.4";

// The library's handle, or null with the reason it could not be opened.
struct Library {
  void* handle = nullptr;
  std::string error;
};

const Library& library() {
  static const Library lib = [] {
    Library l;
    l.handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!l.handle) {
      const char* why = ::dlerror();
      l.error = std::string("libcurl could not be loaded: ") + (why ? why : kLibrary);
    }
    return l;
  }();
  return lib;
}

// libcurl's own definition of `name` as a function of type F, or null when
// the library or the name is missing. Looked up once per entry point.
template <class F>
F resolve(const char* name, std::atomic<F>& slot) {
  F f = slot.load(std::memory_order_acquire);
  if (f) return f;
  const Library& lib = library();
  if (!lib.handle) return nullptr;
  f = reinterpret_cast<F>(::dlsym(lib.handle, name));
  slot.store(f, std::memory_order_release);
  return f;
}

// Declares `static std::atomic<Type> slot` and yields libcurl's `name`.
#define KIV_CURL(name)                              \
  ([] {                                             \
    static std::atomic<decltype(&::name)> slot{};   \
    return resolve<decltype(&::name)>(#name, slot); \
  }())

// A function pointer of any type travels through the variadic entry points
// as this one and is read back by libcurl as its own.
using AnyFunction = void (*)();

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  auto f = KIV_CURL(curl_global_init);
  return f ? f(flags) : CURLE_FAILED_INIT;
}

void curl_global_cleanup(void) {
  if (auto f = KIV_CURL(curl_global_cleanup)) f();
}

CURL* curl_easy_init(void) {
  auto f = KIV_CURL(curl_easy_init);
  return f ? f() : nullptr;
}

// The option's number says the type of its one argument: a long, a pointer
// to data, a pointer to a function, a curl_off_t, or a blob pointer.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  auto f = KIV_CURL(curl_easy_setopt);
  if (!f) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = f(curl, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    code = f(curl, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    code = f(curl, option, va_arg(ap, AnyFunction));
  } else if (option < CURLOPTTYPE_BLOB) {
    code = f(curl, option, va_arg(ap, curl_off_t));
  } else {
    code = f(curl, option, va_arg(ap, void*));
  }
  va_end(ap);
  return code;
}

CURLcode curl_easy_perform(CURL* curl) {
  auto f = KIV_CURL(curl_easy_perform);
  return f ? f(curl) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* curl) {
  if (auto f = KIV_CURL(curl_easy_cleanup)) f(curl);
}

// Every kind of information is answered through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  auto f = KIV_CURL(curl_easy_getinfo);
  if (!f) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return f(curl, info, out);
}

void curl_easy_reset(CURL* curl) {
  if (auto f = KIV_CURL(curl_easy_reset)) f(curl);
}

const char* curl_easy_strerror(CURLcode code) {
  auto f = KIV_CURL(curl_easy_strerror);
  return f ? f(code) : library().error.c_str();
}

CURLHcode curl_easy_header(CURL* easy, const char* name, size_t index, unsigned int origin,
                           int request, struct curl_header** hout) {
  auto f = KIV_CURL(curl_easy_header);
  return f ? f(easy, name, index, origin, request, hout) : CURLHE_NOT_BUILT_IN;
}

char* curl_easy_escape(CURL* handle, const char* string, int length) {
  auto f = KIV_CURL(curl_easy_escape);
  return f ? f(handle, string, length) : nullptr;
}

char* curl_easy_unescape(CURL* handle, const char* string, int length, int* outlength) {
  auto f = KIV_CURL(curl_easy_unescape);
  return f ? f(handle, string, length, outlength) : nullptr;
}

void curl_free(void* p) {
  if (auto f = KIV_CURL(curl_free)) f(p);
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data) {
  auto f = KIV_CURL(curl_slist_append);
  return f ? f(list, data) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (auto f = KIV_CURL(curl_slist_free_all)) f(list);
}

CURLU* curl_url(void) {
  auto f = KIV_CURL(curl_url);
  return f ? f() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
  if (auto f = KIV_CURL(curl_url_cleanup)) f(handle);
}

CURLU* curl_url_dup(CURLU* in) {
  auto f = KIV_CURL(curl_url_dup);
  return f ? f(in) : nullptr;
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  auto f = KIV_CURL(curl_url_get);
  return f ? f(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  auto f = KIV_CURL(curl_url_set);
  return f ? f(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code) {
  auto f = KIV_CURL(curl_url_strerror);
  return f ? f(code) : library().error.c_str();
}

char* curl_version(void) {
  auto f = KIV_CURL(curl_version);
  return f ? f() : const_cast<char*>(library().error.c_str());
}

}  // extern "C"
