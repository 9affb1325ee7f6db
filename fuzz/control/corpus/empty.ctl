* comment only
title x
