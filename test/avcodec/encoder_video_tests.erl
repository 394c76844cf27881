%% Video encoding from raw pictures: packets, timestamps, forced keyframes, JPEG pictures,
%% flushes and the Info of a reply.
-module(encoder_video_tests).
-include_lib("eunit/include/eunit.hrl").

-import(encode_helpers, [yuv420/3, encode/2, encode_pictures/2, tmp_path/1, ffprobe/2, packet_pts/1]).

-define(PERIOD, 3600).  % one picture at 25 fps in 1/90000

opts(Codec) ->
    #{codec => Codec, size => #{width => 160, height => 120, in_width => 320, in_height => 240},
      filter_spec => <<"scale=160:120">>, b => 300000, fps => #{num => 25, den => 1}}.

open(Codec, Opts) ->
    {ok, Config, E} = avcodec:init_encoder0_nif(Codec, Opts),
    {Config, E}.

pictures(N, Keyframes) ->
    [{yuv420(320, 240, I), I * ?PERIOD, lists:member(I, Keyframes)} || I <- lists:seq(0, N - 1)].

keyframe_pts(Packets) -> lists:sort([Pts || {ok, keyframe, _, Pts, _, _} <- Packets]).

%% The encoder's timestamps as a transport-stream demuxer reads them back, with the parameter
%% sets in the Config, B-frame reordering, the keyframes and the level asked for.
demuxer_reads_the_stream_test_() ->
    [{atom_to_list(Codec), {timeout, 120, fun() ->
         demuxer_check(Codec, Kind, Extra),
         Path = tmp_path(atom_to_list(Codec) ++ ".ts"),
         ?assertEqual([Level], lists:usort(ffprobe(Path, "-f mpegts -show_entries stream=level")))
     end}}
     || {Codec, Kind, Extra, Level} <- [{libx264, h264, #{preset => veryfast, level => <<"4.1">>}, "41"},
                                        {libx265, hevc, #{preset => ultrafast, level => <<"5.1">>}, "153"}]].

demuxer_check(Codec, Kind, Extra) ->
    {Config, E} = open(Codec, maps:merge((opts(Codec))#{bframes => 2}, Extra)),
    Packets = encode_pictures(E, pictures(20, [7, 13])),
    ?assertEqual(20, length(Packets)),
    ?assertEqual([0, 7 * ?PERIOD, 13 * ?PERIOD], keyframe_pts(Packets)),
    ?assertEqual([I * ?PERIOD || I <- lists:seq(0, 19)], lists:sort([packet_pts(P) || P <- Packets])),
    ?assert(lists:any(fun({ok, _, Dts, Pts, _, _}) -> Dts < Pts end, Packets)),

    encode_helpers:demuxer_check(atom_to_list(Codec), Kind, Config, Packets, {160, 120}).

%% A codec whose time base is one picture period (not 1/90000) still takes and gives 1/90000,
%% also for the pictures that only leave the graph at the flush.
frame_period_time_base_test() ->
    {_, E} = open(mpeg2video, (opts(mpeg2video))#{filter_spec => <<"yadif=0:-1:1,scale=160:120">>, bframes => 2}),
    Packets = encode_pictures(E, pictures(8, [])),
    ?assertEqual([I * ?PERIOD || I <- lists:seq(0, 7)], lists:sort([packet_pts(P) || P <- Packets])),
    ?assert(lists:all(fun({ok, _, Dts, Pts, _, _}) -> Dts =< Pts andalso Dts > -3 * ?PERIOD end, Packets)),
    Dts = [D || {ok, _, D, _, _, _} <- Packets],
    ?assertEqual([?PERIOD], lists:usort([B - A || {A, B} <- lists:zip(lists:droplast(Dts), tl(Dts))])).

%% bf is read after bframes: given both, bf decides whether the stream has B-frames.
bf_after_bframes_test_() ->
    [{Name, fun() ->
         {_, E} = open(libx264, (opts(libx264))#{preset => ultrafast, bframes => BFrames, bf => Bf}),
         Packets = encode_pictures(E, pictures(12, [])),
         ?assertEqual(Reordered, lists:any(fun({ok, _, Dts, Pts, _, _}) -> Dts < Pts end, Packets))
     end} || {Name, BFrames, Bf, Reordered} <- [{"bf 2 over bframes 0", 0, 2, true},
                                               {"bf 0 over bframes 2", 2, 0, false}]].

%% A keyframe request waits in the encoder until its picture leaves the graph: a picture the
%% graph drops hands its request to the next one, a picture the graph holds back gets it
%% calls later, also when it only comes out at the flush.
forced_keyframes_through_the_graph_test_() ->
    Cases = [{"dropped picture", <<"select='not(eq(n\\,1))',scale=160:120">>, [1, 2], [0, 2]},
             {"held picture", <<"yadif=0:-1:1,scale=160:120">>, [3, 9], [0, 3, 9]},
             {"many requests", <<"scale=160:120">>, lists:seq(0, 29), lists:seq(0, 29)}],
    [{Name, fun() ->
                {_, E} = open(libx264, (opts(libx264))#{filter_spec => Spec, preset => ultrafast}),
                Packets = encode_pictures(E, pictures(30, Asked)),
                ?assertEqual([I * ?PERIOD || I <- Expected], keyframe_pts(Packets))
            end} || {Name, Spec, Asked, Expected} <- Cases].

%% The host's wall clock comes back on the packet of its picture, through B-frame reordering.
wallclock_follows_its_picture_test() ->
    {_, E} = open(libx264, (opts(libx264))#{bframes => 2, preset => veryfast}),
    Calls = [encode(E, [yuv420(320, 240, I), I * ?PERIOD, 1000 + I, false, <<>>]) || I <- lists:seq(0, 9)],
    {ok, Rest} = avcodec:flush_encoder0_nif(E),
    Packets = lists:append([P || {ok, P, _} <- Calls]) ++ Rest,
    ?assertEqual(10, length(Packets)),
    [?assertEqual(1000 + Pts div ?PERIOD, Wallclock) || {ok, _, _, Pts, Wallclock, _} <- Packets].

raw_picture_size_test_() ->
    {_, E} = open(libx264, opts(libx264)),
    Pic = yuv420(320, 240, 0),
    [?_assertEqual({error, bad_yuv}, encode(E, [binary:part(Pic, 0, byte_size(Pic) - 1), 0, 0, false, <<>>])),
     ?_assertEqual({error, bad_yuv}, encode(E, [<<Pic/binary, 0>>, 0, 0, false, <<>>])),
     ?_assertMatch({ok, _, #{}}, encode(E, [Pic, 0, 0, false, <<>>]))].

%% Without a graph the codec takes the picture as it is: one of another size than the codec's
%% is refused (mpeg2video would read past its end).
no_graph_needs_the_codec_size_test() ->
    {_, E} = open(mpeg2video, (opts(mpeg2video))#{filter_spec => <<>>,
                                                  size => #{width => 160, height => 120, in_width => 80, in_height => 60}}),
    ?assertEqual({error, bad_yuv}, encode(E, [yuv420(80, 60, 0), 0, 0, false, <<>>])).

argument_errors_test_() ->
    {_, E} = open(libx264, opts(libx264)),
    Pic = yuv420(320, 240, 0),
    [?_assertEqual({error, arg_1_must_be_binary}, encode(E, [not_a_picture, 0, 0, false, <<>>])),
     ?_assertEqual({error, arg_2_must_be_pts}, encode(E, [Pic, 1.5, 0, false, <<>>])),
     ?_assertEqual({error, arg_4_must_be_bool}, encode(E, [Pic, 0, 0, yes, <<>>])),
     ?_assertEqual({error, arg_5_must_be_bin}, encode(E, [Pic, 0, 0, false, none])),
     ?_assertMatch({ok, _, _}, encode(E, [Pic, 0, -1, false, <<>>])),  % a bad wall clock counts as none
     ?_assertError(badarg, avcodec:encode0_nif(not_an_encoder, Pic, 0, 0, false, <<>>)),
     ?_assertEqual({error, arg_0_must_be_encoder}, avcodec:flush_encoder0_nif(not_an_encoder))].

%% Neither close0_nif nor the owner's exit waits for a running encode: close returns while the
%% picture is still in the (slow) graph and the task is answered all the same; an encoder whose
%% owner died mid-task is freed by its worker afterwards, which the sanitizer run's leak check
%% covers.
busy_encoder_close_and_exit_do_not_wait_test_() ->
    {timeout, 120, fun() ->
        Slow = (opts(libx264))#{filter_spec => <<"scale=3840:2160,boxblur=luma_radius=100:luma_power=10,scale=160:120">>},
        {_, E} = open(libx264, Slow),
        {ref, R} = avcodec:encode0_nif(E, yuv420(320, 240, 0), 0, 0, false, <<>>),
        timer:sleep(50),  % the worker has taken the task: a pending one would be dropped
        ok = avcodec:close0_nif(E),
        ?assertEqual(running, receive {R, _} -> answered after 0 -> running end),
        ?assertMatch({ok, _, _}, receive {R, Reply} -> Reply after 60000 -> timeout end),

        {Owner, Mon} = spawn_monitor(fun() ->
            {_, Dropped} = open(libx264, Slow),
            {ref, _} = avcodec:encode0_nif(Dropped, yuv420(320, 240, 0), 0, 0, false, <<>>),
            timer:sleep(50)
        end),
        receive {'DOWN', Mon, process, Owner, Reason} -> ?assertEqual(normal, Reason) end
    end}.

closed_encoder_takes_no_task_test() ->
    {_, E} = open(libx264, opts(libx264)),
    ok = avcodec:close0_nif(E),
    ?assertEqual({error, worker_stopped}, avcodec:encode0_nif(E, yuv420(320, 240, 0), 0, 0, false, <<>>)).

%% MJPEG answers one JPEG picture per call, none while the graph holds the picture back.
mjpeg_test() ->
    {_, E} = open(mjpeg, opts(mjpeg)),
    {ok, Jpeg} = encode(E, [yuv420(320, 240, 0), 0, 0, false, <<>>]),
    ?assertMatch(<<16#FF, 16#D8, _/binary>>, Jpeg),
    Path = tmp_path("picture.jpg"),
    ok = file:write_file(Path, Jpeg),
    ?assertEqual(["mjpeg,160,120"], ffprobe(Path, "-show_entries stream=codec_name,width,height")),

    {_, Holding} = open(mjpeg, (opts(mjpeg))#{filter_spec => <<"reverse,scale=160:120">>}),
    ?assertEqual({error, no_jpeg}, encode(Holding, [yuv420(320, 240, 0), 0, 0, false, <<>>])),

    %% tpad puts a black picture before the first: the call answers the newer, the host's, as an
    %% encoder given the black picture first answers its second call
    {_, Padded} = open(mjpeg, (opts(mjpeg))#{filter_spec => <<"tpad=start=1,scale=160:120">>}),
    {_, Plain} = open(mjpeg, opts(mjpeg)),
    Black = iolist_to_binary([binary:copy(<<16>>, 320 * 240), binary:copy(<<128>>, 320 * 240 div 2)]),
    {ok, _} = encode(Plain, [Black, 0, 0, false, <<>>]),
    ?assertEqual(encode(Plain, [yuv420(320, 240, 0), ?PERIOD, 0, false, <<>>]),
                 encode(Padded, [yuv420(320, 240, 0), 0, 0, false, <<>>])).

%% Interlaced coding marks every picture top field first (libx264 takes the field order from
%% each picture, and would code bottom field first without the mark).
interlace_test() ->
    {Config, E} = open(libx264, (opts(libx264))#{interlace => true, preset => veryfast}),
    Packets = encode_pictures(E, pictures(4, [])),
    Path = tmp_path("interlaced.ts"),
    ok = ts_file:write(Path, h264, Config, Packets),
    Frames = [lists:sublist(string:split(L, ",", all), 2)
              || L <- ffprobe(Path, "-f mpegts -show_entries frame=interlaced_frame,top_field_first")],
    ?assertEqual([["1", "1"]], lists:usort(Frames)),
    ?assertEqual(4, length(Frames)).

%% A flush drains graph and codec; the encoder takes nothing after it.
flush_test_() ->
    Cases = [{"with graph", opts(libx264)},
             {"without graph", (opts(libx264))#{filter_spec => <<>>, size => #{width => 320, height => 240}}}],
    [{Name, fun() ->
                {_, E} = open(libx264, Opts#{preset => veryfast}),
                Packets = encode_pictures(E, pictures(8, [])),
                ?assertEqual(8, length(Packets)),
                ?assertMatch({error, _}, encode(E, [yuv420(320, 240, 8), 8 * ?PERIOD, 0, false, <<>>]))
            end} || {Name, Opts} <- Cases].

%% Frame-rate statistics written into frame metadata by a filter reach the reply's Info.
fps_stats_info_test_() ->
    Cases = [{"fps.stats.dup", "2", #{dup_frames_added => 2}},
             {"fps.stats.drop", "0x10", #{overlimit_frames_removed => 16}},
             {"fps.stats.dup", "0", #{}},
             {"fps.stats.dup", "many", #{}}],
    [{Key ++ "=" ++ Value, fun() ->
         Spec = iolist_to_binary(["metadata=mode=add:key=", Key, ":value=", Value, ",scale=160:120"]),
         {_, E} = open(libx264, (opts(libx264))#{filter_spec => Spec}),
         ?assertMatch({ok, _, Info}, encode(E, [yuv420(320, 240, 0), 0, 0, false, <<>>]))
     end} || {Key, Value, Info} <- Cases].

%% Closed-caption bytes given with a picture reach the coded stream.
closed_captions_test() ->
    {Config, E} = open(libx264, (opts(libx264))#{preset => ultrafast}),
    Cc = <<16#FC, 16#94, 16#20, 16#FC, 16#94, 16#AE>>,
    {ok, P1, _} = encode(E, [yuv420(320, 240, 0), 0, 0, false, Cc]),
    {ok, Rest} = avcodec:flush_encoder0_nif(E),
    Path = tmp_path("captions.ts"),
    ok = ts_file:write(Path, h264, Config, P1 ++ Rest),
    ?assert(lists:member("ATSC A53 Part 4 Closed Captions",
                         ffprobe(Path, "-f mpegts -show_entries frame_side_data=side_data_type"))).

%% The demo's .h264 file: Config and access units in Annex B; cut into access units again it
%% gives back the encoder's packets (the first behind the parameter sets).
annexb_file_round_trip_test() ->
    {Config, E} = open(libx264, (opts(libx264))#{bframes => 2, preset => veryfast}),
    Packets = encode_pictures(E, pictures(10, [5])),
    Stream = iolist_to_binary(media_files:annexb_stream(Config, Packets)),
    [ConfigUnit] = media_files:access_units(Config),
    [First | Rest] = [Data || {ok, _, _, _, _, Data} <- Packets],
    ?assertEqual([<<ConfigUnit/binary, First/binary>> | Rest], media_files:access_units(Stream)).
