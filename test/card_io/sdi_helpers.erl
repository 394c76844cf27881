%% Shared helpers of the SDI suites: the rig, the manual clock's frame ticks, ports, reports and
%% captures, and the stand-in's fixed picture and audio formats.
-module(sdi_helpers).
-include_lib("eunit/include/eunit.hrl").
-export([rig/0, setup/0, cleanup/1, period_us/1, tick/1,
         out_attach/1, out_attach/2, out_config/2, tick_out/1, out_reports/0,
         capture/0, captures/1, line_size/2, lines/1, frame_bytes/2, depitch/3,
         sink/2, planar/1, samples/1, le32/1, calls/1, eventually/1, flush/0]).

-define(CARD, 5000).

%% Card 5000: ports 1 and 2 wired output to input, port 3 with the signal generator (625i50),
%% port 4 idle, port 5 a physical genlock reference. Card 5001 has no genlock reference and
%% an ASI port.
rig() ->
    <<"card 5000 2172\n"
      "port 1 sdi-io\n"
      "port 2 sdi-io\n"
      "port 3 sdi-io signal=89\n"
      "port 4 sdi-io\n"
      "port 5 genref ref_signal=89\n"
      "loop 5000:1 5000:2\n"
      "card 5001 2172\n"
      "port 1 sdi-io\n"
      "port 2 asi-io\n">>.

setup() ->
    ok = dtapi_rig:manual_clock(),
    flush(),
    ok = sdi_rig:reset(),
    dtapi_rig:fresh(rig()).

cleanup(_) ->
    flush(),
    dtapi_rig:real_clock().

%% One frame period in microseconds, rounded up so one advance is always one tick.
period_us(F) when F =:= pal; F =:= '625i50'; F =:= '1080i50'; F =:= '1080p25' -> 40000;
period_us(F) when F =:= ntsc; F =:= '1080i59.94' -> 33367;
period_us('720p50') -> 20000.

tick(Format) -> dtapi_rig:advance_us(period_us(Format)).

out_attach(Opts) -> out_attach(Opts, self()).
out_attach(Opts, Owner) ->
    {ok, P, Props} = dektec_matrix_out:attach0(maps:merge(#{serial => ?CARD, port => 1}, Opts), Owner),
    {P, Props}.

out_config(P, Config) -> ok = dektec_matrix_out:set_config0(P, Config).

%% Advances one frame and answers the playout messages of that frame, in order.
tick_out(Format) ->
    tick(Format),
    out_reports().

out_reports() -> out_reports([]).
out_reports(Acc) ->
    receive
        {dektec_matrix_out, M} ->
            case last_of_frame(M) of
                true -> lists:reverse([M | Acc]);
                false -> out_reports([M | Acc])
            end
    after 5000 -> error({no_playout_report, lists:reverse(Acc)})
    end.

last_of_frame(#{reason := info}) -> true;
last_of_frame(#{while := empty}) -> true;
last_of_frame(#{while := skip_frames, dtapi_ret := _}) -> true;
last_of_frame(_) -> false.

%% The next capture message: {frame, Timing, Map}, {bad, TimedError, Warning} or the message.
capture() ->
    receive
        {dektec_matrix_in, {timed_error, _, #{reason := frame_status}} = E} ->
            receive {dektec_matrix_in, {warning, _} = W} -> {bad, E, W}
            after 5000 -> error(no_bitmask_warning)
            end;
        {dektec_matrix_in, {Timing, Map}} when is_map(Timing) -> {frame, Timing, Map};
        {dektec_matrix_in, Other} -> Other
    after 5000 -> error(no_capture)
    end.

captures(N) -> [capture() || _ <- lists:seq(1, N)].

%% The stand-in's formats: UYVY lines of 2 x width bytes, V210 lines of ceil(width / 48) x 128.
line_size(W, uyvy422) -> 2 * W;
line_size(W, v210) -> (W + 47) div 48 * 128.

%% Lines of a pushed frame (both fields).
lines(pal) -> 576;
lines(ntsc) -> 487;
lines('720p50') -> 720;
lines(F) when F =:= '1080i50'; F =:= '1080p25' -> 1080.

frame_bytes(#{width := W}, {Format, Pixel}) -> line_size(W, Pixel) * lines(Format).

%% A captured picture (lines of `Pitch` bytes) back to lines of `LineSize` bytes.
depitch(Pic, Lines, LineSize) ->
    Pitch = byte_size(Pic) div Lines,
    ?assertEqual(Lines * Pitch, byte_size(Pic)),
    iolist_to_binary([binary:part(Pic, L * Pitch, LineSize) || L <- lists:seq(0, Lines - 1)]).

%% The frames an output port published since the test began, once N were published in all.
sink(Port, N) ->
    ?assert(sdi_rig:wait_published(?CARD, Port, N, 5000)),
    sdi_rig:take_frames(?CARD, Port).

%% Planar samples of several channels, as push_audio0 takes them.
planar(Channels) -> iolist_to_binary(Channels).

%% Little-endian 32-bit samples.
samples(Values) -> << <<V:32/little>> || V <- Values >>.
le32(Bin) -> [V || <<V:32/little-signed>> <= Bin].

%% Names of the logged kit calls matching Name.
calls(Name) -> [C || {C, _, _, _} <- dtapi_rig:call_log(), C =:= Name].

%% Waits for a condition the VM makes true on its own schedule (a destructor run).
eventually(Fun) -> eventually(Fun, 500).
eventually(Fun, 0) -> ?assert(Fun());
eventually(Fun, N) ->
    case Fun() of
        true -> ok;
        false -> receive after 10 -> eventually(Fun, N - 1) end
    end.

flush() ->
    receive _ -> flush() after 0 -> ok end.
