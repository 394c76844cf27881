%% The library side of the transcode benchmark: an H.264 Annex B file decoded and encoded with
%% libx264 through module avcodec, the way a host drives it: the decode of the next access unit
%% runs while the pictures of the previous one are encoded.
%%
%% Layouts:
%%   single  1920x1080 to 1280x720. With one output size the decoder's own filter scales, so
%%           the encoder's worker only encodes (the two workers run side by side).
%%   ladder  one decode, three encoders (1920x1080, 1280x720, 854x480), each picture handed
%%           to all three before their replies are awaited.
%%
%% Prints one line of key=value pairs: pictures, seconds, fps, CPU seconds, the time
%% decode0_nif and encode0_nif take to return (median and 99th percentile, microseconds), the
%% longest a scheduler ran one process without a break (long_schedule, milliseconds) and the
%% VM's peak resident memory.
-module(transcode_bench).
-export([main/1]).

-define(BITRATES, #{1080 => 6000000, 720 => 3000000, 480 => 1200000}).

main([Input, Layout, Preset, Threads, OutDir]) ->
    {ok, Stream} = file:read_file(Input),
    Units = media_files:access_units(Stream),
    T = list_to_integer(Threads),
    {module, avcodec} = code:ensure_loaded(avcodec),  % loading the library is not a native call
    Monitor = long_schedule_monitor(),
    Cpu0 = cpu_seconds(),
    Start = erlang:monotonic_time(microsecond),
    {Dec, Encoders} = open(list_to_atom(Layout), list_to_binary(Preset), T),
    Timed = [{I * 3600, U} || {I, U} <- lists:zip(lists:seq(0, length(Units) - 1), Units)],
    {Pictures, Out, DecodeCalls, EncodeCalls} = run(Dec, Encoders, Timed),
    Flushed = [begin {ok, Rest} = avcodec:flush_encoder0_nif(E), Rest end || {_, _, E} <- Encoders],
    Seconds = (erlang:monotonic_time(microsecond) - Start) / 1.0e6,
    Cpu = cpu_seconds() - Cpu0,
    {LongestMs, Where} = longest_schedule(Monitor),
    lists:foreach(fun({{Height, Config, _}, Packets, Rest}) ->
                          File = filename:join(OutDir, "avcodec_" ++ integer_to_list(Height) ++ "p.h264"),
                          ok = file:write_file(File, [Config, [media_files:annexb(D) || {ok, _, _, _, _, D} <- Packets ++ Rest]])
                  end, lists:zip3(Encoders, Out, Flushed)),
    io:format("pictures=~B seconds=~.3f fps=~.1f cpu_s=~.2f decode_call_us=~s encode_call_us=~s "
              "long_schedule_ms=~B long_schedule_in=~w peak_rss_kb=~B~n",
              [Pictures, Seconds, Pictures / Seconds, Cpu, spread(DecodeCalls), spread(EncodeCalls),
               LongestMs, Where, peak_rss_kb()]),
    halt(0).

%% The decoder and the encoders, each as {Height, Config, Encoder}.
open(single, Preset, T) ->
    {ok, Dec} = avcodec:init_decoder0_nif(<<>>, h264, #{zerocopy => true, dthreads => T,
                                                         filter => <<"scale=1280:720">>}),
    {Dec, [encoder(720, 720, Preset, T)]};
open(ladder, Preset, T) ->
    {ok, Dec} = avcodec:init_decoder0_nif(<<>>, h264, #{zerocopy => true, dthreads => T}),
    {Dec, [encoder(1080, 1080, Preset, T), encoder(720, 1080, Preset, T), encoder(480, 1080, Preset, T)]}.

encoder(Height, InHeight, Preset, T) ->
    Width = width(Height),
    Filter = case Height of
                 InHeight -> <<"null">>;
                 _ -> iolist_to_binary(io_lib:format("scale=~B:~B", [Width, Height]))
             end,
    {ok, Config, Enc} = avcodec:init_encoder0_nif(libx264, #{
        codec => libx264,
        size => #{width => Width, height => Height, in_width => width(InHeight), in_height => InHeight},
        filter_spec => Filter, b => maps:get(Height, ?BITRATES), fps => #{num => 25, den => 1},
        bframes => 2, gop => 50, preset => Preset, extra => #{threads => T}}),
    {Height, Config, Enc}.

width(1080) -> 1920;
width(720) -> 1280;
width(480) -> 854.

%% One decode in flight ahead of the encodes; the last "unit" is the decoder's flush.
run(Dec, Encoders, Units) ->
    {Ref, Us} = call(fun() -> avcodec:decode0_nif(Dec, element(2, hd(Units)), 0, 0) end),
    Empty = [[] || _ <- Encoders],
    loop(Dec, Encoders, tl(Units) ++ [{0, <<>>}], Ref, {0, Empty, [Us], []}).

loop(Dec, Encoders, Next, Pending, {Pictures, Out, DecodeCalls, EncodeCalls}) ->
    {ok, Frames} = reply(Pending),
    {NextPending, Remaining, DecodeCalls1} =
        case Next of
            [{Pts, Unit} | Tail] ->
                {DecodeRef, DecodeUs} = call(fun() -> avcodec:decode0_nif(Dec, Unit, Pts, Pts) end),
                {DecodeRef, Tail, [DecodeUs | DecodeCalls]};
            [] -> {none, [], DecodeCalls}
        end,
    {Out1, EncodeCalls1} = lists:foldl(fun(Frame, Acc) -> encode(Encoders, Frame, Acc) end,
                                       {Out, EncodeCalls}, Frames),
    State = {Pictures + length(Frames), Out1, DecodeCalls1, EncodeCalls1},
    %% A zero-copy handle counts as a few bytes for the VM while it holds a whole picture:
    %% collect the handles of encoded pictures now rather than when the heap fills.
    erlang:garbage_collect(),
    case NextPending of
        none -> finish(State);
        _ -> loop(Dec, Encoders, Remaining, NextPending, State)
    end.

finish({Pictures, Out, DecodeCalls, EncodeCalls}) ->
    {Pictures, [lists:append(lists:reverse(O)) || O <- Out], DecodeCalls, EncodeCalls}.

%% One picture to every encoder at once, then their replies.
encode(Encoders, {yuv, Handle, Pts, Wallclock, _, _}, {Out, Calls}) ->
    Started = [call(fun() -> avcodec:encode0_nif(E, Handle, Pts, Wallclock, false, <<>>) end) || {_, _, E} <- Encoders],
    Packets = [begin {ok, P, _} = reply(Ref), P end || {Ref, _} <- Started],
    {[[P | O] || {P, O} <- lists:zip(Packets, Out)], [Us || {_, Us} <- Started] ++ Calls}.

%% A call and the time it took to return its {ref, Ref}.
call(F) ->
    {Us, {ref, Ref}} = timer:tc(F),
    {Ref, Us}.

reply(Ref) ->
    receive {Ref, Reply} -> Reply
    after 120000 -> error({no_reply, Ref})
    end.

%% The longest stretch any process ran on a scheduler without a break (NIF calls and the
%% resource destructors that garbage collection runs included), from erlang:system_monitor.
long_schedule_monitor() ->
    Self = self(),
    Pid = spawn(fun() ->
                        erlang:system_monitor(self(), [{long_schedule, 1}]),
                        Self ! ready,
                        long_schedule_loop({0, none})
                end),
    receive ready -> Pid end.

long_schedule_loop(Worst = {Max, _}) ->
    receive
        {monitor, _, long_schedule, Info} ->
            Ms = proplists:get_value(timeout, Info, 0),
            case Ms > Max of
                true -> long_schedule_loop({Ms, proplists:get_value(in, Info)});
                false -> long_schedule_loop(Worst)
            end;
        {max, From} -> From ! {long_schedule, Worst}
    end.

longest_schedule(Monitor) ->
    Monitor ! {max, self()},
    receive {long_schedule, Worst} -> Worst end.

spread(Samples) ->
    Sorted = lists:sort(Samples),
    N = length(Sorted),
    io_lib:format("~B/~B", [lists:nth(max(1, N div 2), Sorted), lists:nth(max(1, (N * 99) div 100), Sorted)]).

%% User and system time of this VM, every thread included (codec threads too).
cpu_seconds() ->
    {ok, Stat} = file:read_file("/proc/self/stat"),
    %% the fields after the command name, which is in parentheses
    [_, After] = string:split(binary_to_list(Stat), ") ", trailing),
    Fields = string:lexemes(After, " "),
    (list_to_integer(lists:nth(12, Fields)) + list_to_integer(lists:nth(13, Fields))) / 100.

peak_rss_kb() ->
    {ok, Status} = file:read_file("/proc/self/status"),
    [Line] = [L || L <- binary:split(Status, <<"\n">>, [global]), binary:match(L, <<"VmHWM:">>) =/= nomatch],
    [_, Kb | _] = string:lexemes(binary_to_list(Line), " \t"),
    list_to_integer(Kb).
