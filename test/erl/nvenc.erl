%% Stub of module "nvenc": every function is replaced by the native library on load. Both builds
%% register this module; TC_NVENC_LIB names the library to load (gpu_transcoder_sdk13 unless
%% set), so each suite picks its build. The zerocopy_test_* functions exist only in the
%% test-only build gpu_transcoder_hooks.
-module(nvenc).
-on_load(init/0).
-export([nvenc_decode0/4, nvenc_encode0/5, av_init_decoder0/3, thumbnailer_resource_create0/2,
         thumbnailer_resource_push0/5, nvenc_init_decoder0_nif/3, nvenc_init_encoder0/1,
         nvenc_flush_decoder0/1, nvenc_flush_encoder0/1, nvenc_device_list0/0,
         nvenc_reconfigure_encoder0/2, nvenc_reconfigure_decoder0/3, nvenc_set_logo_bin0/5,
         nvenc_remove_logo_bin0/2, nvenc_set_burn0/2, nvenc_burn_text0/3, nvenc_version0/0,
         upload_raw_nv12_zerocopy0/3]).
-export([zerocopy_test_owned0/4, zerocopy_test_pool0/1, zerocopy_test_pool_frame0/4,
         zerocopy_test_pool_next0/1, zerocopy_test_pool_destroy0/1, zerocopy_test_read0/2]).

init() -> erlang:load_nif(tc_nif:path(os:getenv("TC_NVENC_LIB", "gpu_transcoder_sdk13")), 0).

-define(NIF, erlang:nif_error(not_loaded)).
nvenc_decode0(_, _, _, _) -> ?NIF.
nvenc_encode0(_, _, _, _, _) -> ?NIF.
av_init_decoder0(_, _, _) -> ?NIF.
thumbnailer_resource_create0(_, _) -> ?NIF.
thumbnailer_resource_push0(_, _, _, _, _) -> ?NIF.
nvenc_init_decoder0_nif(_, _, _) -> ?NIF.
nvenc_init_encoder0(_) -> ?NIF.
nvenc_flush_decoder0(_) -> ?NIF.
nvenc_flush_encoder0(_) -> ?NIF.
nvenc_device_list0() -> ?NIF.
nvenc_reconfigure_encoder0(_, _) -> ?NIF.
nvenc_reconfigure_decoder0(_, _, _) -> ?NIF.
nvenc_set_logo_bin0(_, _, _, _, _) -> ?NIF.
nvenc_remove_logo_bin0(_, _) -> ?NIF.
nvenc_set_burn0(_, _) -> ?NIF.
nvenc_burn_text0(_, _, _) -> ?NIF.
nvenc_version0() -> ?NIF.
upload_raw_nv12_zerocopy0(_, _, _) -> ?NIF.

zerocopy_test_owned0(_, _, _, _) -> ?NIF.
zerocopy_test_pool0(_) -> ?NIF.
zerocopy_test_pool_frame0(_, _, _, _) -> ?NIF.
zerocopy_test_pool_next0(_) -> ?NIF.
zerocopy_test_pool_destroy0(_) -> ?NIF.
zerocopy_test_read0(_, _) -> ?NIF.
