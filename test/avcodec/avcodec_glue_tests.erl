%% Module glue of "avcodec": loading, log controls and close0_nif on foreign terms.
-module(avcodec_glue_tests).
-include_lib("eunit/include/eunit.hrl").
-export([reload_sequence/0]).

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

%% The module loaded again over the same library, the handles made before collected, the old
%% code purged, then new codecs made: the resource types must have moved to the new code, or
%% they are freed with the old one and the VM dies. Run in a child VM, as that fault kills it.
reload_purge_then_new_codecs_test() ->
    {Status, Out} = tc_child:eval("avcodec_glue_tests:reload_sequence()", 120000),
    ?assertMatch({0, {_, _}}, {Status, binary:match(Out, <<"reload ok">>)}).

reload_sequence() ->
    Self = self(),
    {Holder, Mon} = spawn_monitor(fun() ->
                                          Codecs = new_codecs(),
                                          Self ! made,
                                          receive upgraded -> Self ! {used, [use(C) || C <- Codecs]} end
                                  end),
    receive made -> ok end,
    {module, avcodec} = code:load_file(avcodec),
    Holder ! upgraded,
    receive {used, Used} -> [ok, ok, ok] = Used end,
    receive {'DOWN', Mon, process, Holder, normal} -> ok end,
    %% The old handles die here: their destructors run before the old code goes.
    [erlang:garbage_collect(P) || P <- processes()],
    _ = erts_debug:set_internal_state(available_internal_state, true),
    ok = erts_debug:set_internal_state(wait, deallocations),
    _ = code:purge(avcodec),
    {New, Mon2} = spawn_monitor(fun() -> [ok, ok, ok] = [use(C) || C <- new_codecs()] end),
    receive {'DOWN', Mon2, process, New, normal} -> ok end,
    [erlang:garbage_collect(P) || P <- processes()],
    ok = erts_debug:set_internal_state(wait, deallocations),
    true = avcodec:nif_loaded(),
    io:format("reload ok"),
    halt(0).

new_codecs() ->
    {ok, D} = avcodec:init_decoder0_nif(<<>>, h264, #{}),
    {ok, A} = avcodec:init_decoder0_nif(<<2>>, pcm_alaw, #{}),
    {ok, _, E} = avcodec:init_encoder0_nif(pcm_s16le, #{codec => pcm_s16le, input_channels => 1,
                                                        input_sample_rate => 8000, input_sample_fmt => s16,
                                                        channels => 1, sample_rate => 8000,
                                                        filter_spec => <<"anull">>}),
    {ok, S} = avcodec:init_asplitter0_nif(#{filter => "channelsplit=channel_layout=stereo[out0][out1]",
                                            channels => 2, sample_rate => 8000, sample_fmt => "s16",
                                            decoder => A}),
    [D, E, S].

%% A flush on the decoder, a close on the others: each reaches its resource type.
use(C) ->
    case avcodec:decode0_nif(C, <<>>, 0, 0) of
        {ref, Ref} -> receive {Ref, {ok, _}} -> ok after 60000 -> no_reply end;
        _ -> avcodec:close0_nif(C)
    end.
