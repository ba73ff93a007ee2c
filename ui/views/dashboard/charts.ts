// The dashboard's chart component. The chart library is compiled when a chart is first shown,
// not when the page loads.
import { defineAsyncComponent } from 'vue'
import loadChartLibrary from './chartLibrary?library'
import type * as ChartLibrary from './chartLibrary'

export const VChart = defineAsyncComponent(async () => ((await loadChartLibrary()) as typeof ChartLibrary).VChart)
