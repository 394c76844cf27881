%% Module "dektec_matrix_in" given arguments of the wrong kind and destroyed ports: every call
%% raises badarg or answers its error term, in time.
-module(matrix_in_badarg_tests).
-include_lib("eunit/include/eunit.hrl").

-define(IN, dektec_matrix_in).
-define(CARD, 5000).

attach() ->
    {ok, P} = ?IN:attach0(?CARD, self()),
    P.

fixtures() ->
    Destroyed = attach(),
    ok = ?IN:destroy0(Destroyed),
    #{port => attach(), destroyed => Destroyed}.

cleanup(#{port := P}) ->
    ok = ?IN:destroy0(P),
    sdi_helpers:flush().

any() -> {all_but, []}.
call(F) -> fun(Args) -> apply(?IN, F, Args) end.
port_args() -> [{0, any(), badarg}, {0, [{fixture, destroyed}], badarg}].
track() -> #{track => 1, channels => [1, 2], sample_type => pcm}.

rows() ->
    [{"attach0", call(attach0), [?CARD, self()],
      [{0, tc_badarg:values({all_but, [int]}) ++ [-1, 1 bsl 64], badarg},
       {0, [0, 1 bsl 32], refused},
       {1, {all_but, [pid]}, badarg}]},
     %% options refused before the port is probed: none of these reaches the kit's 10 s wait
     {"init0", call(init0), [{fixture, port}, #{}],
      port_args() ++
      [{1, {all_but, [map]}, badarg},
       {1, [#{}, #{pixel => rgb}, #{pixel => 1.5}, #{csv_path => 5}, #{csv_path => binary:copy(<<"a">>, 4095)},
            #{csv_path => <<"/no/such/dir", 0, "x">>, audio_tracks => foo},
            #{audio_tracks => [1 | 2]}, #{audio_tracks => foo},
            #{audio_tracks => [#{track => foo, channels => [1 | 2], sample_type => 7}], port => 0},
            #{audio_tracks => [track()], port => -1}, #{audio_tracks => [track()], port => 1 bsl 40},
            #{audio_tracks => [track()], port => 1.5}, #{audio_tracks => [track()], port => 99}], refused}]},
     {"start0", call(start0), [{fixture, port}], port_args() ++ [{0, [{fixture, port}], refused}]},
     {"stop0", call(stop0), [{fixture, port}], port_args()},
     {"destroy0", call(destroy0), [{fixture, port}], [{0, any(), badarg}, {0, [{fixture, destroyed}], {reply, ok}}]},
     {"s337_frame_mode_unpack0", call(s337_frame_mode_unpack0), [<<>>, <<0:32>>, <<0:32>>],
      [{0, {all_but, [binary]}, badarg},
       {0, [<<1, 2, 3>>, <<1>>], badarg},
       {1, {all_but, [binary]}, badarg},
       {1, [<<>>, <<1, 2, 3>>], {reply, {error, bin_size}}},
       {2, {all_but, [binary]}, badarg},
       {2, [<<>>, <<1, 2, 3>>], {reply, {error, bin_size}}}]},
     %% samples whose size is no multiple of 4, the same on both sides
     {"s337_frame_mode_unpack0 odd samples", call(s337_frame_mode_unpack0), [<<>>, <<1, 2, 3>>, <<4, 5, 6>>],
      [{0, [<<>>, <<16#72, 16#f8, 16#1f, 16#4e>>], survives}]}].

bad_arguments_test_() ->
    {setup, fun sdi_helpers:setup/0, fun sdi_helpers:cleanup/1,
     tc_badarg:tests(fun fixtures/0, fun cleanup/1, rows())}.
