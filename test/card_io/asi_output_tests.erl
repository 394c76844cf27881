%% Module "dektec_asi_out" on the card kit stand-in, on the kit's manual clock.
-module(asi_output_tests).
-include_lib("eunit/include/eunit.hrl").

-define(CARD, 10).
-define(RATE, 8000000).  % one byte per microsecond
-define(FAULT, 4102).

rig() ->
    <<"card 10 2145\n"
      "port 1 asi-out fifo=400000\n"
      "port 2 asi-in\n"
      "port 3 asi-out fifo=300000\n"
      "port 4 asi-out fifo=100000\n"
      "loop 10:1 10:2\n">>.

setup() ->
    ok = dtapi_rig:manual_clock(),
    dtapi_rig:fresh(rig()).

asi_output_test_() ->
    {foreach, fun setup/0, fun(_) -> dtapi_rig:real_clock() end,
     [fun bad_arguments_raise_before_anything_is_allocated/0,
      fun each_failed_attach_step_answers_its_atom_and_frees_the_port/0,
      fun sending_starts_and_stops_around_the_threshold/0,
      fun a_chunk_that_does_not_fit_is_refused_and_changes_nothing/0,
      fun every_underflow_while_sending_raises_the_threshold/0,
      fun the_threshold_stays_below_the_fifo_so_a_port_can_start_again/0,
      fun flags_are_answered_after_the_write/0,
      fun written_bytes_leave_the_port_in_order/0,
      fun close_is_idempotent_and_frees_the_port/0,
      fun dropping_the_handle_frees_the_port/0,
      fun writes_racing_a_close_never_touch_a_closed_port/0]}.

attach(Port) ->
    {ok, H} = dektec_asi_out:dt_attach_output(?CARD, Port, ?RATE),
    H.

write(H, Bytes) -> dektec_asi_out:dt_write(H, Bytes).

%% N transport-stream packets, each numbered.
packets(N) -> << <<16#47, I:16, 0:(185*8)>> || I <- lists:seq(1, N) >>.
bytes(N) -> binary:copy(<<16#47>>, N).

tx_control(Port) -> maps:get(tx_control, dtapi_rig:inspect(?CARD, Port)).
held(Port) -> maps:get(held, dtapi_rig:inspect(?CARD, Port)).

%% Waits for a condition the VM makes true on its own schedule (a destructor run).
eventually(Fun) -> eventually(Fun, 500).
eventually(Fun, 0) -> ?assert(Fun());
eventually(Fun, N) ->
    case Fun() of
        true -> ok;
        false -> receive after 10 -> eventually(Fun, N - 1) end
    end.

bad_arguments_raise_before_anything_is_allocated() ->
    [?assertError(badarg, dektec_asi_out:dt_attach_output(S, P, R))
     || {S, P, R} <- [{?CARD, 0, ?RATE}, {?CARD, 17, ?RATE}, {ten, 1, ?RATE},
                      {1 bsl 64, 1, ?RATE}, {?CARD, 1, fast}, {?CARD, 1.0, ?RATE}]],
    ?assertEqual([], dtapi_rig:calls()),
    H = attach(1),
    ?assertError(badarg, write(H, "not a binary")),
    ?assertError(badarg, write(make_ref(), <<>>)),
    ?assertError(badarg, dektec_asi_out:dt_close(self())).

each_failed_attach_step_answers_its_atom_and_frees_the_port() ->
    Steps = [{<<"DtDevice::AttachToSerial">>, 0, attach_serial},
             {<<"DtDevice::SetIoConfig">>, 0, ioconfig},
             {<<"DtOutpChannel::AttachToPort">>, 0, attach_port},
             {<<"DtOutpChannel::Reset">>, 0, reset},
             {<<"DtOutpChannel::SetTxControl">>, 0, reset},
             {<<"DtOutpChannel::SetIoConfig">>, 0, ioconfig_channel},
             {<<"DtOutpChannel::SetTxMode">>, 0, tx_mode},
             {<<"DtOutpChannel::SetTsRateBps">>, 0, tx_rate},
             {<<"DtOutpChannel::SetTxControl">>, 1, reset},
             {<<"DtOutpChannel::GetFifoSize">>, 0, fifo_size}],
    lists:foreach(
      fun({Call, Skip, Step}) ->
              ok = dtapi_rig:inject(Call, -1, -1, Skip, 1, ?FAULT),
              ?assertEqual({Call, {error, Step}}, {Call, dektec_asi_out:dt_attach_output(?CARD, 1, ?RATE)}),
              ?assertNot(held(1)),
              ok = dektec_asi_out:dt_close(attach(1))
      end, Steps),
    %% The kit's own refusals land on the same steps.
    ?assertEqual({error, attach_serial}, dektec_asi_out:dt_attach_output(99, 1, ?RATE)),
    ?assertEqual({error, ioconfig}, dektec_asi_out:dt_attach_output(?CARD, 2, ?RATE)),
    ?assertEqual({error, tx_rate}, dektec_asi_out:dt_attach_output(?CARD, 1, 0)),
    _Held = attach(1),
    ?assertEqual({error, attach_port}, dektec_asi_out:dt_attach_output(?CARD, 1, ?RATE)).

sending_starts_and_stops_around_the_threshold() ->
    H = attach(1),
    ?assertEqual(2, tx_control(1)),
    Chunk = packets(100),
    Holding = [write(H, Chunk) || _ <- lists:seq(1, 14)],
    ?assertEqual([{ok, false, {18800 * (I - 1), 18800 * I}} || I <- lists:seq(1, 14)], Holding),
    %% Exactly threshold + 18800 changes nothing; one packet more starts sending.
    ?assertEqual({ok, false, {263200, 280944}}, write(H, bytes(280944 - 263200))),
    ?assertEqual({ok, true, {280944, 281132}}, write(H, bytes(188))),
    ?assertEqual(3, tx_control(1)),
    %% Drained to exactly threshold - 18800: still sending; one byte lower: holding.
    ok = dtapi_rig:advance_us(281132 - 243344),
    ?assertEqual({ok, true, {243344, 243344}}, write(H, <<>>)),
    ok = dtapi_rig:advance_us(1),
    ?assertEqual({ok, false, {243343, 243343}}, write(H, <<>>)),
    ?assertEqual(2, tx_control(1)).

a_chunk_that_does_not_fit_is_refused_and_changes_nothing() ->
    H = attach(1),
    ?assertEqual({error, eagain, 0, 400000}, write(H, bytes(400001))),
    {ok, false, _} = write(H, bytes(250000)),
    ?assertEqual({error, eagain, 250000, 400000}, write(H, bytes(150001))),
    ?assertMatch(#{fifo_load := 250000, tx_control := 2}, dtapi_rig:inspect(?CARD, 1)),
    ?assertEqual({ok, true, {250000, 400000}}, write(H, bytes(150000))).

every_underflow_while_sending_raises_the_threshold() ->
    H = attach(1),
    {ok, true, {_, 300000}} = write(H, bytes(300000)),
    ok = dtapi_rig:advance_us(300001),
    ?assertEqual({error, fifo, {188, 262144 + 18800, 400000}}, write(H, bytes(188))),
    ?assertEqual(2, tx_control(1)),
    %% Holding: no flag is read, and the raised threshold decides when sending resumes.
    ?assertEqual({ok, false, {188, 188 + 299556}}, write(H, bytes(299556))),
    ?assertEqual({ok, true, {299744, 299932}}, write(H, bytes(188))),
    ?assertEqual({ok, true, {299932, 300120}}, write(H, bytes(188))),
    ok = dtapi_rig:advance_us(300121),
    ?assertEqual({error, fifo, {0, 262144 + 2 * 18800, 400000}}, write(H, <<>>)).

the_threshold_stays_below_the_fifo_so_a_port_can_start_again() ->
    %% FIFO 300000: the start level may rise to 300000 - 18800 and no further.
    H = attach(3),
    Cycle = fun(StartLevel) ->
                    {ok, false, _} = write(H, bytes(StartLevel)),
                    {ok, true, _} = write(H, bytes(188)),
                    ok = dtapi_rig:advance_us(300000),
                    write(H, <<>>)
            end,
    ?assertEqual({error, fifo, {0, 262400, 300000}}, Cycle(262144 + 18800)),
    ?assertEqual({error, fifo, {0, 262400, 300000}}, Cycle(262400 + 18800)),
    ?assertEqual({error, fifo, {0, 262400, 300000}}, Cycle(262400 + 18800)),
    %% FIFO 100000, smaller than the usual start level: the port still sends.
    Small = attach(4),
    ?assertEqual({ok, false, {0, 81200}}, write(Small, bytes(81200))),
    ?assertEqual({ok, true, {81200, 81388}}, write(Small, bytes(188))).

flags_are_answered_after_the_write() ->
    H = attach(1),
    {ok, true, _} = write(H, bytes(300000)),
    Cases = [{16#100, {error, cpu}}, {16#200, {error, dma}}, {16#300, {error, cpu}},
             {16#202, {error, dma}}, {16#000, ok}],
    lists:foreach(
      fun({Flags, Expected}) ->
              ok = dtapi_rig:raise_flags(?CARD, 1, Flags),
              Before = maps:get(fifo_load, dtapi_rig:inspect(?CARD, 1)),
              Reply = case write(H, packets(1)) of
                          {ok, true, _} -> ok;
                          Error -> Error
                      end,
              ?assertEqual({Flags, Expected}, {Flags, Reply}),
              ?assertEqual(Before + 188, maps:get(fifo_load, dtapi_rig:inspect(?CARD, 1)))
      end, Cases),
    %% A cpu or dma answer leaves an underflow reported beside it unanswered: no threshold raise.
    ok = dtapi_rig:advance_us(400000),
    ok = dtapi_rig:raise_flags(?CARD, 1, 16#100),
    ?assertEqual({error, cpu}, write(H, <<>>)).

written_bytes_leave_the_port_in_order() ->
    H = attach(3),
    Stream = packets(1500),
    [{ok, _, _} = write(H, Part) || Part <- [binary:part(Stream, I * 18800, 18800) || I <- lists:seq(0, 14)]],
    ok = dtapi_rig:advance_us(byte_size(Stream)),
    ?assertEqual(Stream, dtapi_rig:take_sent(?CARD, 3)).

close_is_idempotent_and_frees_the_port() ->
    H = attach(1),
    ?assertEqual(ok, dektec_asi_out:dt_close(H)),
    ?assertEqual(ok, dektec_asi_out:dt_close(H)),
    ?assertError(badarg, write(H, <<>>)),
    ?assertNot(held(1)),
    ?assertMatch({ok, _}, dektec_asi_out:dt_attach_output(?CARD, 1, ?RATE)).

dropping_the_handle_frees_the_port() ->
    {Pid, Ref} = spawn_monitor(fun() -> {ok, _} = dektec_asi_out:dt_attach_output(?CARD, 1, ?RATE) end),
    receive {'DOWN', Ref, process, Pid, normal} -> ok end,
    eventually(fun() -> not held(1) end),
    ?assertEqual(1, maps:get(tx_control, dtapi_rig:inspect(?CARD, 1))).

writes_racing_a_close_never_touch_a_closed_port() ->
    H = attach(1),
    Self = self(),
    Writers = [spawn_link(fun() -> Self ! {self(), write_until_closed(H, 0)} end) || _ <- lists:seq(1, 8)],
    ok = dtapi_rig:advance_us(1),
    ok = dektec_asi_out:dt_close(H),
    [receive {W, N} -> ?assert(N >= 0) end || W <- Writers],
    ?assertNot(held(1)).

write_until_closed(H, N) ->
    try write(H, packets(1)) of
        {ok, _, _} -> write_until_closed(H, N + 1);
        {error, eagain, _, _} -> write_until_closed(H, N + 1);
        {error, fifo, _} -> write_until_closed(H, N + 1)
    catch error:badarg -> N
    end.
