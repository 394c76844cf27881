#include "options.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "atoms.h"

namespace {

// Looks the key up; a term that is not a map behaves like a map without the key.
bool lookup(ErlNifEnv* env, ERL_NIF_TERM map, ERL_NIF_TERM key, ERL_NIF_TERM* value) {
  return enif_is_map(env, map) && enif_get_map_value(env, map, key, value);
}

bool fail(ErlNifEnv* env, ERL_NIF_TERM key, ERL_NIF_TERM value, ERL_NIF_TERM* err) {
  *err = option_error(env, key, value);
  return false;
}

bool fits(int written, size_t size) { return written >= 0 && static_cast<size_t>(written) < size; }

}  // namespace

ERL_NIF_TERM option_error(ErlNifEnv* env, ERL_NIF_TERM key, ERL_NIF_TERM value) {
  return enif_make_tuple3(env, atm_bad_option, key, value);
}

bool map_key(ErlNifEnv* env, ERL_NIF_TERM map, ERL_NIF_TERM key, ERL_NIF_TERM* value, ERL_NIF_TERM* err) {
  if (lookup(env, map, key, value))
    return true;
  return fail(env, key, atm_undefined, err);
}

bool map_int(ErlNifEnv* env, ERL_NIF_TERM map, ERL_NIF_TERM key, int* out, ERL_NIF_TERM* err) {
  ERL_NIF_TERM v;
  if (!map_key(env, map, key, &v, err))
    return false;
  if (!enif_get_int(env, v, out))
    return fail(env, key, v, err);
  return true;
}

bool try_map_int(ErlNifEnv* env, ERL_NIF_TERM map, ERL_NIF_TERM key, int* out, ERL_NIF_TERM* err) {
  ERL_NIF_TERM v;
  if (!lookup(env, map, key, &v))
    return true;
  if (!enif_get_int(env, v, out))
    return fail(env, key, v, err);
  return true;
}

bool map_uint(ErlNifEnv* env, ERL_NIF_TERM map, ERL_NIF_TERM key, unsigned* out, ERL_NIF_TERM* err) {
  ERL_NIF_TERM v;
  if (!map_key(env, map, key, &v, err))
    return false;
  if (!enif_get_uint(env, v, out))
    return fail(env, key, v, err);
  return true;
}

bool try_map_uint(ErlNifEnv* env, ERL_NIF_TERM map, ERL_NIF_TERM key, unsigned* out, ERL_NIF_TERM* err) {
  ERL_NIF_TERM v;
  if (!lookup(env, map, key, &v))
    return true;
  if (!enif_get_uint(env, v, out))
    return fail(env, key, v, err);
  return true;
}

bool map_bool(ErlNifEnv* env, ERL_NIF_TERM map, ERL_NIF_TERM key, unsigned* out, ERL_NIF_TERM* err) {
  ERL_NIF_TERM v;
  if (!lookup(env, map, key, &v)) {
    *out = 0;
    return true;
  }
  if (enif_is_identical(v, atm_true)) {
    *out = 1;
    return true;
  }
  if (enif_is_identical(v, atm_false)) {
    *out = 0;
    return true;
  }
  return fail(env, key, v, err);
}

bool map_double(ErlNifEnv* env, ERL_NIF_TERM map, ERL_NIF_TERM key, double* out, ERL_NIF_TERM* err) {
  ERL_NIF_TERM v;
  if (!map_key(env, map, key, &v, err))
    return false;
  if (!enif_get_double(env, v, out))
    return fail(env, key, v, err);
  return true;
}

namespace {
bool read_ratio(ErlNifEnv* env, ERL_NIF_TERM key, ERL_NIF_TERM v, int* num, int* den, ERL_NIF_TERM* err) {
  int arity = 0;
  const ERL_NIF_TERM* elems = nullptr;
  int n = 0;
  int d = 0;
  if (!enif_get_tuple(env, v, &arity, &elems) || arity != 2 || !enif_get_int(env, elems[0], &n) ||
      !enif_get_int(env, elems[1], &d))
    return fail(env, key, v, err);
  *num = n;
  *den = d;
  return true;
}
}  // namespace

bool map_ratio(ErlNifEnv* env, ERL_NIF_TERM map, ERL_NIF_TERM key, int* num, int* den, ERL_NIF_TERM* err) {
  ERL_NIF_TERM v;
  if (!map_key(env, map, key, &v, err))
    return false;
  return read_ratio(env, key, v, num, den, err);
}

bool try_map_ratio(ErlNifEnv* env, ERL_NIF_TERM map, ERL_NIF_TERM key, int* num, int* den, ERL_NIF_TERM* err) {
  ERL_NIF_TERM v;
  if (!lookup(env, map, key, &v))
    return true;
  return read_ratio(env, key, v, num, den, err);
}

bool term2str(ErlNifEnv* env, ERL_NIF_TERM term, char* buf, size_t size, ERL_NIF_TERM* err) {
  bool ok = false;
  if (size >= 2 && enif_is_atom(env, term)) {
    // The atom and its NUL must fit in size - 1 bytes.
    ok = enif_get_atom(env, term, buf, static_cast<unsigned>(size - 1), ERL_NIF_LATIN1) > 0;
  } else if (enif_is_binary(env, term)) {
    ErlNifBinary bin;
    if (enif_inspect_binary(env, term, &bin) && bin.size < size) {
      std::memcpy(buf, bin.data, bin.size);
      buf[bin.size] = '\0';
      ok = true;
    }
  } else if (double d; enif_get_double(env, term, &d)) {
    char tmp[64];
    const int n = std::snprintf(tmp, sizeof tmp, "%g", d);
    if (fits(n, size)) {
      std::memcpy(buf, tmp, static_cast<size_t>(n) + 1);
      ok = true;
    }
  } else if (enif_is_number(env, term)) {
    char tmp[32];
    int n = -1;
    ErlNifSInt64 s;
    ErlNifUInt64 u;
    if (enif_get_int64(env, term, &s))
      n = std::snprintf(tmp, sizeof tmp, "%" PRId64, static_cast<int64_t>(s));
    else if (enif_get_uint64(env, term, &u))
      n = std::snprintf(tmp, sizeof tmp, "%" PRIu64, static_cast<uint64_t>(u));
    if (fits(n, size)) {
      std::memcpy(buf, tmp, static_cast<size_t>(n) + 1);
      ok = true;
    }
  } else if (size >= 2 && enif_is_list(env, term)) {
    ok = enif_get_string(env, term, buf, static_cast<unsigned>(size - 1), ERL_NIF_LATIN1) > 0;
  }
  if (!ok)
    return fail(env, atm_string, term, err);
  *err = atm_ok;
  return true;
}

bool map_string(ErlNifEnv* env, ERL_NIF_TERM map, ERL_NIF_TERM key, char* buf, size_t size, ERL_NIF_TERM* err) {
  ERL_NIF_TERM v;
  if (!map_key(env, map, key, &v, err))
    return false;
  return term2str(env, v, buf, size, err);
}

bool try_map_string(ErlNifEnv* env, ERL_NIF_TERM map, ERL_NIF_TERM key, char* buf, size_t size,
                   ERL_NIF_TERM* err) {
  ERL_NIF_TERM v;
  if (!lookup(env, map, key, &v))
    return true;
  return term2str(env, v, buf, size, err);
}

bool map_dictionary(ErlNifEnv* env, ERL_NIF_TERM map, AVDictionary** dict, ERL_NIF_TERM* err) {
  ErlNifMapIterator it;
  if (!enif_map_iterator_create(env, map, &it, ERL_NIF_MAP_ITERATOR_FIRST)) {
    *err = atm_bad_map;
    return false;
  }
  int ok = 1;
  ERL_NIF_TERM key;
  ERL_NIF_TERM value;
  ERL_NIF_TERM ignored;
  char key_text[1024];
  char value_text[1024];
  while (ok && enif_map_iterator_get_pair(env, &it, &key, &value)) {
    if (!term2str(env, key, key_text, sizeof key_text, &ignored)) {
      *err = key;
      ok = 0;
    } else if (!term2str(env, value, value_text, sizeof value_text, &ignored)) {
      *err = enif_make_tuple2(env, key, value);
      ok = 0;
    } else if (av_dict_set(dict, key_text, value_text, 0) < 0) {
      *err = atm_av_dict_set;
      ok = 0;
    }
    enif_map_iterator_next(env, &it);
  }
  enif_map_iterator_destroy(env, &it);
  if (ok)
    *err = atm_ok;
  return ok;
}

bool map_background(ErlNifEnv* env, ERL_NIF_TERM size_map, int* background, ERL_NIF_TERM* err) {
  ERL_NIF_TERM v;
  if (!map_key(env, size_map, atm_background, &v, err))
    return false;
  if (enif_is_identical(v, atm_blur)) {
    *background = kBackgroundBlur;
    return true;
  }
  if (!enif_get_int(env, v, background))
    return fail(env, atm_background, v, err);
  return true;
}

bool map_fit(ErlNifEnv* env, ERL_NIF_TERM size_map, SizeOptions* out, ERL_NIF_TERM* err) {
  ERL_NIF_TERM fit;
  return map_key(env, size_map, atm_fit, &fit, err) && map_int(env, fit, atm_fit_x, &out->fit.x, err) &&
         map_int(env, fit, atm_fit_y, &out->fit.y, err) && map_int(env, fit, atm_fit_w, &out->fit.w, err) &&
         map_int(env, fit, atm_fit_h, &out->fit.h, err) &&
         map_double(env, fit, atm_fit_ratio, &out->fit_ratio, err);
}

bool map_crop(ErlNifEnv* env, ERL_NIF_TERM size_map, SizeOptions* out, ERL_NIF_TERM* err) {
  ERL_NIF_TERM crop;
  return map_key(env, size_map, atm_crop, &crop, err) && map_int(env, crop, atm_left, &out->crop.left, err) &&
         map_int(env, crop, atm_top, &out->crop.top, err) &&
         map_int(env, crop, atm_width, &out->crop.width, err) &&
         map_int(env, crop, atm_height, &out->crop.height, err);
}

bool map_size(ErlNifEnv* env, ERL_NIF_TERM options, SizeOptions* out, ERL_NIF_TERM* err) {
  ERL_NIF_TERM size;
  if (!map_key(env, options, atm_size, &size, err) || !map_int(env, size, atm_width, &out->width, err) ||
      !map_int(env, size, atm_height, &out->height, err) ||
      !try_map_int(env, size, atm_in_width, &out->in_width, err) ||
      !try_map_int(env, size, atm_in_height, &out->in_height, err) ||
      !try_map_ratio(env, size, atm_in_sar, &out->in_sar.num, &out->in_sar.den, err) ||
      !try_map_ratio(env, size, atm_sar, &out->sar.num, &out->sar.den, err))
    return false;

  if (out->in_width == 0)
    out->in_width = out->width;
  if (out->in_height == 0)
    out->in_height = out->height;
  for (int* c : {&out->sar.num, &out->sar.den, &out->in_sar.num, &out->in_sar.den})
    if (*c == 0)
      *c = 1;

  // Without an integer strategy the picture is only scaled: no background, fit or crop.
  ERL_NIF_TERM ignored;
  if (!map_int(env, size, atm_strategy, &out->strategy, &ignored)) {
    *err = atm_ok;
    return true;
  }
  if (!map_background(env, size, &out->background, err) || !map_fit(env, size, out, err) ||
      !map_crop(env, size, out, err))
    return false;
  *err = atm_ok;
  return true;
}

bool map_fps(ErlNifEnv* env, ERL_NIF_TERM options, FpsOptions* out, ERL_NIF_TERM* err) {
  ERL_NIF_TERM fps;
  if (!map_key(env, options, atm_fps, &fps, err))
    return false;
  // align of any other kind than a boolean is left as it was and not reported.
  ERL_NIF_TERM ignored;
  unsigned align = out->align;
  if (map_bool(env, fps, atm_align, &align, &ignored))
    out->align = align;
  if (!map_int(env, fps, atm_num, &out->num, err) || !map_int(env, fps, atm_den, &out->den, err))
    return false;
  if (out->num == 0 || out->den == 0)
    return fail(env, atm_fps, atm_bad_value, err);
  return true;
}

bool try_map_qp_range(ErlNifEnv* env, ERL_NIF_TERM options, QpRange* out, ERL_NIF_TERM* err) {
  ERL_NIF_TERM qp;
  if (!lookup(env, options, atm_qp_range, &qp) || !enif_is_map(env, qp))
    return true;
  return try_map_int(env, qp, atm_qpmini, &out->qpmini, err) &&
         try_map_int(env, qp, atm_qpmaxi, &out->qpmaxi, err) &&
         try_map_int(env, qp, atm_qpminp, &out->qpminp, err) &&
         try_map_int(env, qp, atm_qpmaxp, &out->qpmaxp, err) &&
         try_map_int(env, qp, atm_qpminb, &out->qpminb, err) &&
         try_map_int(env, qp, atm_qpmaxb, &out->qpmaxb, err);
}
