%% The legacy build of module "nvenc" (NVENC 7.1): its version, no thumbnailer, and the older
%% driver calls for context creation and GPU UUIDs.
-module(nvenc_legacy_tests).
-include_lib("eunit/include/eunit.hrl").

-define(S, cuda_standin).

legacy_test_() ->
    {setup,
     fun() -> ok = ?S:set_devices(1), {module, nvenc} = code:ensure_loaded(nvenc) end,
     [fun() -> ?assertEqual({7, 1}, nvenc:nvenc_version0()) end,
      fun() -> ?assertError(not_loaded, nvenc:thumbnailer_resource_create0(0, h264)) end,
      fun device_list_through_the_older_calls/0]}.

device_list_through_the_older_calls() ->
    ?assertMatch({ok, [{nvenc, 0, "Stand-in GPU 0", _, _, _, full, "GPU-00010203-" ++ _}], full},
                 nvenc:nvenc_device_list0()),
    ?assertEqual({1, 0}, {?S:calls("cuCtxCreate_v2"), ?S:calls("cuCtxCreate_v4")}),
    ?assertEqual(0, ?S:calls("cuDeviceGetUuid_v2")),
    ?assertEqual([], ?S:violations()).
