%% Module glue of "avcodec": loading, log controls and close0_nif on foreign terms.
-module(avcodec_glue_tests).
-include_lib("eunit/include/eunit.hrl").

-define(P, runtime_probe).

loaded_test() ->
    ?assert(avcodec:nif_loaded()).

set_loglevel_test_() ->
    Levels = [{quiet, -8}, {panic, 0}, {fatal, 8}, {error, 16}, {warning, 24}, {info, 32},
              {verbose, 40}, {debug, 48}],
    [{atom_to_list(A), fun() -> ?assert(avcodec:set_loglevel0(A)), ?assertEqual(N, ?P:get_log_level()) end}
     || {A, N} <- Levels].

bad_loglevel_leaves_level_test() ->
    true = avcodec:set_loglevel0(verbose),
    ?assertError(badarg, avcodec:set_loglevel0(trace)),
    ?assertError(badarg, avcodec:set_loglevel0(40)),
    ?assertEqual(40, ?P:get_log_level()).

enable_ffmpeg_logs_takes_booleans_only_test() ->
    ?assert(avcodec:enable_ffmpeg_logs0(true)),
    ?assert(avcodec:enable_ffmpeg_logs0(false)),
    ?assertError(badarg, avcodec:enable_ffmpeg_logs0(1)).

set_logger_pid_test() ->
    ?assertEqual(ok, avcodec:set_logger_pid0(self())),
    ?assertError(badarg, avcodec:set_logger_pid0(make_ref())).

close_on_foreign_terms_test_() ->
    [?_assertEqual(false, avcodec:close0_nif(T)) || T <- [foo, <<"avencoder_libx264">>, 1, self()]].

%% Loading the module's code again runs the upgrade hook over the same library instance:
%% the library keeps working, its log bridge stays installed and the logger the host named
%% before stays named.
reload_module_keeps_working_test() ->
    ok = avcodec:set_logger_pid0(self()),
    true = avcodec:set_loglevel0(info),
    {module, avcodec} = code:load_file(avcodec),
    ?assert(avcodec:nif_loaded()),
    ok = ?P:log(16, "after upgrade"),
    receive {'$transcoder_log', error, L1} -> ?assert(lists:suffix("after upgrade\n", L1))
    after 10000 -> error(no_log_after_upgrade)
    end,
    true = code:soft_purge(avcodec),
    ok = ?P:log(16, "after purge"),
    receive {'$transcoder_log', error, L2} -> ?assert(lists:suffix("after purge\n", L2))
    after 10000 -> error(no_log_after_purge)
    end.
