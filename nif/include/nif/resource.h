// Resource types and typed resources.
//
// Every resource type of a library is opened in one place, called from the load hook and again
// from the upgrade hook. Opening with ERL_NIF_RT_TAKEOVER moves the type to the new code, so
// handles made under the old code keep working and the type stays alive after the old code is
// purged; a type left with the old code is freed by the VM at the purge while this library
// still points at it.
#pragma once

#include <erl_nif.h>

#include <cstddef>
#include <initializer_list>
#include <new>
#include <utility>

namespace nif {

inline constexpr auto kResourceOpenFlags =
    static_cast<ErlNifResourceFlags>(ERL_NIF_RT_CREATE | ERL_NIF_RT_TAKEOVER);

// The callbacks a type may have beside its destructor: `down` for objects that monitor a
// process, `stop` for objects selected on.
struct ResourceCallbacks {
  ErlNifResourceDown* down = nullptr;
  ErlNifResourceStop* stop = nullptr;
};

// One named resource type of a library, untyped.
class ResourceTypeSlot {
 public:
  constexpr ResourceTypeSlot(const char* name, ErlNifResourceDtor* dtor, ResourceCallbacks more = {})
      : name_(name), dtor_(dtor), more_(more) {}
  ResourceTypeSlot(const ResourceTypeSlot&) = delete;
  ResourceTypeSlot& operator=(const ResourceTypeSlot&) = delete;

  // Creates the type or takes it over. A failed open keeps the handle it had: the VM rolls the
  // failed load or upgrade back, and the type the old code opened stays valid.
  [[nodiscard]] bool open(ErlNifEnv* env) {
    ErlNifResourceTypeInit init{};
    init.dtor = dtor_;
    init.down = more_.down;
    init.stop = more_.stop;
    ErlNifResourceType* type = enif_open_resource_type_x(env, name_, &init, kResourceOpenFlags, nullptr);
    if (type == nullptr)
      return false;
    type_ = type;
    return true;
  }

  // Null until the first successful open.
  [[nodiscard]] ErlNifResourceType* raw() const { return type_; }
  [[nodiscard]] const char* name() const { return name_; }

 private:
  const char* name_;
  ErlNifResourceDtor* dtor_;
  ResourceCallbacks more_;
  ErlNifResourceType* type_ = nullptr;
};

// Opens every listed type; false when any of them failed (the load or upgrade must then fail).
[[nodiscard]] inline bool open_resource_types(ErlNifEnv* env, std::initializer_list<ResourceTypeSlot*> types) {
  bool ok = true;
  for (ResourceTypeSlot* type : types)
    ok = type->open(env) && ok;
  return ok;
}

// The object behind a handle of a type opened by hand (plain records whose type is a raw
// pointer); null for any other term, or while the type is not open.
template <class T>
[[nodiscard]] T* get_resource(ErlNifEnv* env, ERL_NIF_TERM term, ErlNifResourceType* type) {
  void* obj = nullptr;
  if (type == nullptr || !enif_get_resource(env, term, type, &obj))
    return nullptr;
  return static_cast<T*>(obj);
}

// One reference to a resource object, released when the owner goes (every path of a native
// function, an error return included). Terms made from it hold references of their own.
template <class T>
class Resource {
 public:
  Resource() = default;
  // Takes over a reference the caller holds.
  static Resource adopt(T* obj) { return Resource(obj); }
  // A further reference to an object someone else keeps alive.
  static Resource share(T* obj) {
    if (obj != nullptr)
      enif_keep_resource(obj);
    return Resource(obj);
  }

  Resource(Resource&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  Resource& operator=(Resource&& other) noexcept {
    if (this != &other) {
      reset();
      obj_ = std::exchange(other.obj_, nullptr);
    }
    return *this;
  }
  Resource(const Resource&) = delete;
  Resource& operator=(const Resource&) = delete;
  ~Resource() { reset(); }

  void reset() {
    if (obj_ != nullptr)
      enif_release_resource(std::exchange(obj_, nullptr));
  }

  [[nodiscard]] T* get() const { return obj_; }
  T* operator->() const { return obj_; }
  T& operator*() const { return *obj_; }
  explicit operator bool() const { return obj_ != nullptr; }

  // A handle term (a reference) for the host.
  [[nodiscard]] ERL_NIF_TERM term(ErlNifEnv* env) const { return enif_make_resource(env, obj_); }
  // A handle term that reads as the given bytes (a binary) for the host.
  [[nodiscard]] ERL_NIF_TERM binary_term(ErlNifEnv* env, const void* data, size_t size) const {
    return enif_make_resource_binary(env, obj_, data, size);
  }

 private:
  explicit Resource(T* obj) : obj_(obj) {}
  T* obj_ = nullptr;
};

// A resource type whose objects are T: the VM's destructor runs ~T.
template <class T>
class ResourceType : public ResourceTypeSlot {
  // Resource memory is aligned for any scalar the VM knows, not for over-aligned types.
  static_assert(alignof(T) <= alignof(std::max_align_t));

 public:
  explicit constexpr ResourceType(const char* name, ResourceCallbacks more = {})
      : ResourceTypeSlot(name, &destroy, more) {}

  // Allocates and constructs an object; empty when the type is not open or memory ran out.
  // An object whose construction reports a failure of its own is released by dropping it.
  template <class... Args>
  [[nodiscard]] Resource<T> make(Args&&... args) const {
    if (raw() == nullptr)
      return {};
    void* mem = enif_alloc_resource(raw(), sizeof(T));
    if (mem == nullptr)
      return {};
    return Resource<T>::adopt(new (mem) T(std::forward<Args>(args)...));
  }

  // The object a term refers to, or null when the term is no handle of this type. The term
  // keeps the object alive for the call.
  [[nodiscard]] T* get(ErlNifEnv* env, ERL_NIF_TERM term) const {
    void* obj = nullptr;
    if (raw() == nullptr || !enif_get_resource(env, term, raw(), &obj))
      return nullptr;
    return static_cast<T*>(obj);
  }

 private:
  static void destroy(ErlNifEnv*, void* obj) { static_cast<T*>(obj)->~T(); }
};

}  // namespace nif
