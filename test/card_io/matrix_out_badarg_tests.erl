%% Module "dektec_matrix_out" given arguments of the wrong kind and destroyed ports: every
%% call raises badarg or answers its error term, in time.
-module(matrix_out_badarg_tests).
-include_lib("eunit/include/eunit.hrl").

-define(OUT, dektec_matrix_out).
-define(CARD, 5000).

attach(Port) ->
    {ok, P, _} = ?OUT:attach0(#{serial => ?CARD, port => Port, video_format => pal}, self()),
    P.

fixtures() ->
    Destroyed = attach(4),
    ok = ?OUT:destroy0(Destroyed),
    #{port => attach(1), destroyed => Destroyed}.

cleanup(#{port := P}) ->
    ok = ?OUT:destroy0(P),
    sdi_helpers:flush().

any() -> {all_but, []}.
call(F) -> fun(Args) -> apply(?OUT, F, Args) end.
port_args() -> [{0, any(), badarg}, {0, [{fixture, destroyed}], badarg}].
frame() -> binary:copy(<<16#80, 16#10>>, 720 * 576).
teletext() -> binary:copy(<<16#55>>, 42).

rows() ->
    Opts = #{serial => ?CARD, port => 2, video_format => pal},
    [{"attach0", call(attach0), [Opts, self()],
      [{0, {all_but, [map]}, badarg},
       {0, [#{}, Opts#{serial => foo}, Opts#{serial => 1 bsl 64}, Opts#{serial => -1}, Opts#{port => -1},
            Opts#{port => 1 bsl 40}, Opts#{port => 1.5}, Opts#{video_format => "pal"},
            Opts#{video_format => <<"pal">>}, Opts#{video_format => 7}], refused},
       {1, {all_but, [pid]}, badarg}]},
     {"set_config0", call(set_config0), [{fixture, port}, #{channels => [1, 2]}],
      port_args() ++
      [{1, {all_but, [map]}, badarg},
       {1, [#{}, #{channels => foo}, #{channels => [1], tracks => foo}, #{channels => [1], tracks => [{1}]},
            #{channels => [1], tracks => [{foo, [1]}]}, #{channels => [1], tracks => [{1, foo}]}], badarg},
       {1, [#{channels => [1 | 2]}, #{channels => [1 bsl 40, -1, 1.5]},
            #{channels => [1], tracks => [{1, [1 | 2]}]}, #{channels => [1], tracks => [{1, [1]} | x]},
            #{channels => [1], tracks => [{1 bsl 40, [1 bsl 40]}]}], survives}]},
     {"push_video0", call(push_video0), [{fixture, port}, frame(), 0.0, #{}],
      port_args() ++
      [{1, {all_but, [binary]}, badarg},
       {1, [<<>>, <<1, 2, 3>>, binary:copy(<<1>>, 720 * 576 * 2 + 1)], survives},
       {2, {all_but, [float]}, badarg},
       {3, {all_but, [map]}, badarg},
       {3, [#{scte104 => 1}, #{1.5 => teletext()}, #{21 => foo}], badarg},
       {3, [#{scte104 => <<>>}, #{21 => <<1, 2, 3>>}, #{-1 => teletext()}, #{1 bsl 40 => teletext()},
            #{0 => teletext()}, #{100000 => teletext()}, #{foo => bar}], survives}]},
     {"push_audio0", call(push_audio0), [{fixture, port}, [1, 2], binary:copy(<<0>>, 16), 0.0],
      port_args() ++
      [{1, {all_but, [list]}, badarg},
       {1, [[], [1 | 2], [foo, 1], lists:seq(1, 17)], badarg},
       {1, [[-1, 0], [1 bsl 40, 1]], survives},
       {2, {all_but, [binary]}, badarg},
       {2, [<<1, 2, 3>>], badarg},
       {2, [<<>>], survives},
       {3, {all_but, [float]}, badarg}]},
     {"start0", call(start0), [{fixture, port}], port_args()},
     {"stop0", call(stop0), [{fixture, port}], port_args()},
     {"stats0", call(stats0), [{fixture, port}], port_args()},
     {"destroy0", call(destroy0), [{fixture, port}], [{0, any(), badarg}, {0, [{fixture, destroyed}], {reply, ok}}]}].

bad_arguments_test_() ->
    {setup, fun sdi_helpers:setup/0, fun sdi_helpers:cleanup/1,
     tc_badarg:tests(fun fixtures/0, fun cleanup/1, rows())}.
