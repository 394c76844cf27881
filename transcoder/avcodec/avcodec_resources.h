// Resource types of module "avcodec", opened by the load hook.
#pragma once

#include <erl_nif.h>

extern ErlNifResourceType* decode_resource_type;
extern ErlNifResourceType* encode_resource_type;
extern ErlNifResourceType* asplit_resource_type;
extern ErlNifResourceType* zero_copy_resource_type;

void decode_resource_dtor(ErlNifEnv* env, void* obj);
void encode_resource_dtor(ErlNifEnv* env, void* obj);
void asplit_resource_dtor(ErlNifEnv* env, void* obj);
void zero_copy_resource_dtor(ErlNifEnv* env, void* obj);
